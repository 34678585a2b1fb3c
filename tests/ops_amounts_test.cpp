// Amounts, payments, percentages and deductions.
#include <gtest/gtest.h>

#include "config/errors.h"
#include "model_rig.h"
#include "ops/amounts.h"
#include "ops/codes.h"
#include "ops/control.h"
#include "ops/queries.h"
#include "ops/sales.h"
#include "ops/text.h"

namespace kestovar {
namespace {

// The sum query to address 1 with no data, written without its checksum because Schedule and
// SentText drop it.
const std::string kSum = "AA55012C00";

// After the command come the length, the key count and the keys. 1250 gives 07, 06, then 31 32 1E
// 35 30 01: digits as ASCII, 1E before the last two, and a closing 01, or 21 once PaymentFlag is
// set. An amount below 100 has no digit before 1E, but its hundredths are padded to two, so 7 is
// keyed as 1E 30 37.
TEST(OpsEnterAmount, KeyLayoutsByDigitCount) {
  struct Case {
    uint32_t amount;
    bool payment_flag;
    std::string request;
  } cases[] = {
      {1250, false, "AA55012D070631321E353001"},
      {7, false, "AA55012D05041E303701"},
      {0, false, "AA55012D05041E303001"},
      {42, true, "AA55012D05041E343221"},
      {100, false, "AA55012D0605311E303001"},
      {4294967295u, false, "AA55012D0D0C34323934393637321E393501"},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.state.PaymentFlag = c.payment_flag;
    EnterAmount(rig.ctx, c.amount);
    EXPECT_EQ(rig.Schedule(), (std::vector<std::pair<int64_t, std::string>>{{0, c.request}})) << c.amount;
    // One answered exchange takes 160 ms of virtual time, followed by Pause(100).
    EXPECT_EQ(rig.clock.NowMs(), 160 + 100) << c.amount;
  }
  ModelRig silent(/*dalas=*/false);
  silent.model.faults().Add(FaultRule::Always().Do(Fault::Silent()));
  EnterAmount(silent.ctx, 5);
  EXPECT_TRUE(silent.state.ErrorFlag);
  // The unanswered exchange costs 1161 ms, and the pause still follows, stretched from 100 to 420
  // without Dalas.
  EXPECT_EQ(silent.clock.NowMs(), 1161 + 420);
}

// With 1000 due, an exact payment keys nothing and sets the flag. A larger one keys the difference
// (1500 keys 5.00), raises the total to the sum paid and sets the flag. A smaller one is keyed
// whole with key 21 and taken off the total, which leaves 600 after 400. Separators are skipped
// without scaling, so 12.5 counts as 125 and leaves 875.
TEST(OpsPayment, TheThreeCases) {
  struct Case {
    const char* line;
    bool flag_before;
    std::vector<std::string> keyed;
    uint32_t total_after;
    bool flag_after;
  } cases[] = {
      {"#PY1000", false, {}, 1000, true},
      {"#PY1500", false, {"AA55012D0605351E303001"}, 1500, true},
      {"#PY1500", true, {"AA55012D0605351E303021"}, 1500, true},  // an earlier payment's key
      {"#PY400", false, {"AA55012D0605341E303021"}, 600, false},
      {"#PY 12.50", false, {"AA55012D0605321E353001"}, 1250, true},
      {"#PY12,50", false, {"AA55012D0605321E353001"}, 1250, true},
      {"#PY12.5", false, {"AA55012D0605311E323521"}, 875, false},
      {"#PY0", false, {"AA55012D05041E303021"}, 1000, false},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.state.ReceiptTotal = 1000;
    rig.state.PaymentFlag = c.flag_before;
    ApplyPayment(rig.ctx, c.line);
    EXPECT_EQ(rig.SentText(), c.keyed) << c.line;
    EXPECT_EQ(rig.state.ReceiptTotal, c.total_after) << c.line;
    EXPECT_EQ(rig.state.PaymentFlag, c.flag_after) << c.line;
    if (!c.keyed.empty()) {
      EXPECT_EQ(rig.Schedule()[0].first, 200) << c.line << ": after Pause(200)";
    }
  }
}

// The quoted text in a message is what was left after collecting digits, hence the empty quotes
// for "abc". 2147483648 is one above the largest signed 32-bit value.
TEST(OpsPayment, ErrorsComeAfterThePauseAndBeforeAnyKey) {
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"#PY", "'' is not a valid integer value"},
      {"#PYabc", "'' is not a valid integer value"},
      {"#PY2147483648", "'2147483648' is not a valid integer value"},
      {"#PY1" + std::string(252, ' '), "Range check error"},  // 256 characters
  };
  for (const auto& c : cases) {
    ModelRig rig;
    try {
      ApplyPayment(rig.ctx, c.line);
      ADD_FAILURE() << c.line;
    } catch (const ContentError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(rig.clock.NowMs(), 200);
    EXPECT_TRUE(rig.SentText().empty());
  }
  ModelRig rig;  // 255 characters are still a payment line
  ApplyPayment(rig.ctx, "#PY1" + std::string(251, ' '));
  EXPECT_EQ(rig.state.ReceiptTotal, 1u);
}

// With Artik off, the total is calculated here without any request or pause. The percentage is the
// two characters after "#-%", so "-5" is a surcharge. Halves round to the even number: 10% of 1015
// is 101.5, which becomes 102 and leaves 913.
TEST(OpsPercent, SumModeByCalculation) {
  struct Case {
    uint32_t total;
    const char* line;
    uint32_t after;
  } cases[] = {
      {1005, "#-%10", 905},   // 100.5 rounds to 100
      {1015, "#-%10", 913},   // 101.5 rounds to 102
      {1050, "#-%10", 945},
      {1000, "#-%00", 1000},
      {1000, "#-%-5", 1050},  // the sign is accepted
      {1010, "#-%-5", 1060},  // -50.5 rounds to -50
      {1030, "#-%-5", 1082},  // -51.5 rounds to -52
      {4294967295u, "#-%99", 42949673},
      {1000, "#-%10 and more", 900},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.state.Registers[1].Artik = false;
    rig.state.ReceiptTotal = c.total;
    ApplyPercent(rig.ctx, c.line, 1);
    EXPECT_EQ(rig.state.ReceiptTotal, c.after) << c.total << " " << c.line;
    EXPECT_TRUE(rig.SentText().empty());
    EXPECT_EQ(rig.clock.NowMs(), 0);
  }
  ModelRig rig;
  rig.state.Registers[1].Artik = false;
  rig.state.ReceiptTotal = 4294967295u;
  // A 5% surcharge on the largest 32-bit total does not fit, and the total must stay as it was.
  EXPECT_THROW(ApplyPercent(rig.ctx, "#-%-5", 1), RangeError);
  EXPECT_EQ(rig.state.ReceiptTotal, 4294967295u);
  // One digit makes the line too short for the two-character field, which is a range error. A
  // trailing space fills the field but fails the conversion instead.
  EXPECT_THROW(ApplyPercent(rig.ctx, "#-%1", 1), RangeError);
  try {
    ApplyPercent(rig.ctx, "#-%1 ", 1);
    ADD_FAILURE();
  } catch (const ConversionError& e) {
    EXPECT_EQ(std::string(e.what()), "'1 ' is not a valid integer value");
  }
  // The last argument is a register index, and both 11 and 0 lie outside the accepted range.
  EXPECT_THROW(ApplyPercent(rig.ctx, "#-%10", 11), RangeError);
  EXPECT_THROW(ApplyPercent(rig.ctx, "#-%10", 0), RangeError);
}

// In article mode the register works out the percentage, and the drop between two sum queries is
// taken off the total: 2000 before and 1900 after give 100.
TEST(OpsPercent, ArticleModeFollowsTheRegister) {
  ModelRig rig;
  EnterAmount(rig.ctx, 2000);
  // Set by hand so that the driver's total and the model's open sum start out equal.
  rig.state.ReceiptTotal = 2000;
  const size_t from = rig.ports.sent().size();
  const int64_t t = rig.clock.NowMs();
  ApplyPercent(rig.ctx, "#-%05", 1);
  using S = std::vector<std::pair<int64_t, std::string>>;
  // Pause(500), sum, the request, Pause(300), sum.
  EXPECT_EQ(rig.Schedule(from), (S{{t + 500, kSum},
                                  {t + 660, "AA55012D05041F303525"},
                                  {t + 660 + 160 + 300, kSum}}));
  EXPECT_EQ(rig.model.open_sum(), 1900u);
  EXPECT_EQ(rig.state.ReceiptTotal, 1900u);
  EXPECT_FALSE(rig.state.ErrorFlag);
}

TEST(OpsPercent, ArticleModeErrors) {
  {  // A short line fails after the first sum query.
    ModelRig rig;
    EXPECT_THROW(ApplyPercent(rig.ctx, "#-%5", 1), RangeError);
    EXPECT_EQ(rig.SentText(), std::vector<std::string>{kSum});
  }
  {  // The sum rose across the request.
    ModelRig rig;
    EnterAmount(rig.ctx, 2000);
    rig.state.ReceiptTotal = 2000;
    // Skips the first sum query, so it truly reads 2000. The second reads 1900 + 500 = 2400, a
    // rise that cannot be taken as an unsigned drop.
    rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Do(Fault::SumOffset(500)));
    EXPECT_THROW(ApplyPercent(rig.ctx, "#-%05", 1), OverflowError);
  }
  {  // A drop larger than the total.
    ModelRig rig;
    EnterAmount(rig.ctx, 2000);
    // The register's sum drops by 100 while the driver's total holds just 50, so the subtraction
    // would go below 0.
    rig.state.ReceiptTotal = 50;
    EXPECT_THROW(ApplyPercent(rig.ctx, "#-%05", 1), OverflowError);
  }
}

// Digits are read from position 3, counting from 1, up to the first other character, so ".75" is
// ignored. A deduction larger than the total leaves 0 instead of wrapping around.
TEST(OpsDeduction, TheDigitRun) {
  struct Case {
    uint32_t total;
    std::string line;
    uint32_t after;
  } cases[] = {
      {1000, "#-150", 850},   {1000, "#-150.75", 850}, {100, "#-150", 0},
      {150, "#-150", 0},
      {1000, "#50", 1000},  // position 3 is the 0
      {1000, "#x7 9", 993},
      {1000, "#-" + std::string(251, '0') + "1", 999},  // the run ends at position 254
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.state.ReceiptTotal = c.total;
    ApplyDeduction(rig.ctx, c.line);
    EXPECT_EQ(rig.state.ReceiptTotal, c.after) << c.line;
    EXPECT_TRUE(rig.SentText().empty());
  }
  ModelRig rig;
  rig.state.ReceiptTotal = 1000;
  EXPECT_THROW(ApplyDeduction(rig.ctx, "#-" + std::string(253, '0')), RangeError);  // reaches 255
  // These digits exceed the signed 32-bit range. Neither failed line may change the total, as the
  // check below confirms.
  EXPECT_THROW(ApplyDeduction(rig.ctx, "#-2147483648"), ConversionError);
  EXPECT_EQ(rig.state.ReceiptTotal, 1000u);
}

// Just the pauses stretch; an answered exchange stays at 160 ms. In the sums below, 210 is
// Pause(50), 357 is Pause(85) and 1050 is Pause(250). The operations share one rig, so each one
// starts from the state the previous one left.
TEST(OpsStretch, EveryOperationPausesLongerWithoutDalas) {
  // Each operation's pauses, Pause(ms) stretched to ms x 4.2.
  ModelRig rig(/*dalas=*/false);
  auto span = [&](auto&& op) {
    const int64_t t = rig.clock.NowMs();
    op();
    return rig.clock.NowMs() - t;
  };
  EXPECT_EQ(span([&] { PrintTextLine(rig.ctx, ":x"); }), 210 + 160 + 210);
  EXPECT_EQ(span([&] { SellArticle(rig.ctx, "1001X           0000010000000500201051"); }),
            357 + 160 + 1050 + 840 + 160 + 630);
  EXPECT_EQ(span([&] { EnterAmount(rig.ctx, 100); }), 160 + 420);
  // The payment differs from the running total, so an amount is keyed; an exact payment would send
  // nothing and shorten the span.
  EXPECT_EQ(span([&] { ApplyPayment(rig.ctx, "#PY10000"); }), 840 + 160 + 420);
  EXPECT_EQ(span([&] { ApplyPercent(rig.ctx, "#-%10", 1); }), 2100 + 160 + 160 + 1260 + 160);
  EXPECT_EQ(span([&] { ClearAndResync(rig.ctx); }), 160 + 1050 + 160);
  EXPECT_EQ(span([&] { PrintCopy(rig.ctx); }), 160 + 12600);
  // Silent once: the query times out after 1161 ms, waits Pause(500) stretched to 2100, and the
  // second try succeeds in 160. The identity probe below follows the same pattern with
  // Pause(1000).
  rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Times(1).Do(Fault::Silent()));
  EXPECT_EQ(span([&] { ReadReceiptSum(rig.ctx); }), 1161 + 2100 + 160);
  rig.model.faults().Add(FaultRule::OnCommand(CMD_PROBE).Times(1).Do(Fault::Silent()));
  EXPECT_EQ(span([&] { ProbeIdentity(rig.ctx); }), 1161 + 4200 + 160);
}

// Runs the operations in sequence to show that the driver's own arithmetic and the model's stay in
// step, including the rounding of article lines: 300 + 45 + 1481 = 1826 before the percentage.
TEST(OpsReceipt, AReceiptsWorthLeavesTheModelsSumEqualToTheTotal) {
  ModelRig rig;
  PrintTextLine(rig.ctx, ":Shop 17");
  SellArticle(rig.ctx, "1001BREAD       0000015000002000201051");   // 3.00
  SellArticle(rig.ctx, "1001MILK        0000008900000500201051");   // 0.45 (44.5 rounds up)
  SellArticle(rig.ctx, "1001APPLES      0000012000012345201051");   // 14.81 (14.814)
  ApplyPercent(rig.ctx, "#-%10", 1);
  EnterAmount(rig.ctx, 250);
  // Adds the keyed amount by hand. The clear then voids it on the register, and the total is read
  // back from there.
  rig.state.ReceiptTotal += 250;
  ClearAndResync(rig.ctx);                                           // voids the amount
  ApplyPayment(rig.ctx, "#PY5000");
  EXPECT_EQ(uint64_t{rig.state.ReceiptTotal}, rig.model.open_sum());
  EXPECT_EQ(ReadReceiptSum(rig.ctx), rig.state.ReceiptTotal);
  EXPECT_EQ(rig.state.ReceiptTotal, 5000u);
  CloseReceipt(rig.ctx);
  EXPECT_FALSE(rig.state.ErrorFlag);
  ASSERT_EQ(rig.model.tape().size(), 1u);
  EXPECT_EQ(rig.model.tape()[0].total, 5000u);
  // The payment exceeded what was due, so PaymentFlag was set, and that selects the alternative
  // closing key.
  EXPECT_EQ(rig.model.tape()[0].closing_key, KEY_CLOSE_ALT);
}

}  // namespace
}  // namespace kestovar
