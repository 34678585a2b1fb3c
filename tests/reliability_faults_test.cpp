// Faults the soak found, each pinned down on its own in virtual time: a port that fails after the
// close request went out, a sum query lost in the middle of cancelling an open receipt, and a
// receipt left open whose sum reads 0. Also the size of the one window a restart cannot see.
#include <gtest/gtest.h>

#include "model_rig.h"
#include "ops/amounts.h"
#include "ops/codes.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

using reliability::SaleLine;

const std::string kSale = SaleLine("BREAD", 150, 2000);  // 3.00

// Every fault here decides a file's fate: each runs against every way a register may answer.
class ReliabilityFaults : public ::testing::TestWithParam<ModelVariant> {};

INSTANTIATE_TEST_SUITE_P(EveryVariant, ReliabilityFaults, ::testing::ValuesIn(AllVariants()), VariantName());

int CountSales(const TapeReceipt& r) {
  int n = 0;
  for (const TapeEntry& e : r.entries) n += e.kind == EntryKind::kSale && !e.voided;
  return n;
}

TEST_P(ReliabilityFaults, PortFailingAfterTheCloseRequestNeverRegistersTheFileTwice) {
  struct Case {
    const char* what;
    std::function<void(CycleRig&)> arrange;
  } cases[] = {
      {"the line hangs up right after the close request",
       [](CycleRig& rig) {
         rig.lines.hang_up_after = [n = 0](const PortSpec&, const Bytes& f) mutable { return IsCloseFrame(f) && ++n == 1; };
       }},
      {"the close reply is lost and the line hangs up after the verdict's sum query",
       [](CycleRig& rig) {
         rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::DropReply()));
         rig.lines.hang_up_after = [closed = false](const PortSpec&, const Bytes& f) mutable {
           if (IsCloseFrame(f)) closed = true;
           return closed && f[3] == CMD_SUM;
         };
       }},
  };
  for (const auto& c : cases) {
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", ":tag 1\n" + kSale + "\n");
    c.arrange(rig);
    EXPECT_EQ(rig.Cycle(), CycleEnd::kError) << c.what;
    ASSERT_EQ(rig.Registered().size(), 1u) << c.what;  // the register closed it
    EXPECT_TRUE(rig.Exists(1, "r.bon")) << c.what;     // but the delete never came
    ASSERT_FALSE(rig.errors.empty()) << c.what;
    EXPECT_NE(rig.errors.back().find("close outcome unknown"), std::string::npos) << rig.errors.back();
    rig.lines.hang_up_after = nullptr;
    for (int k = 0; k < 3; ++k) rig.Cycle();
    EXPECT_EQ(rig.Registered().size(), 1u) << c.what << ": registered again";
    EXPECT_TRUE(rig.Exists(1, "r.bon")) << c.what;  // held back for the operator
  }
}

TEST_P(ReliabilityFaults, ASumQueryLostWhileCancellingDoesNotCloseAHalfCancelledReceipt) {
  CycleRig rig(1, GetParam());
  rig.state.CurrentAddress = 1;
  EnterAmount(rig.ctx, 300);  // what an earlier attempt left open: 3.00 and 2.00
  EnterAmount(rig.ctx, 200);
  rig.Put(1, "r.bon", kSale + "\n");
  // The cycle's first sum query and the cancel's first pass; then one clear, and the sum query
  // after it gets no answer in any of its ten attempts.
  rig.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(10).Do(Fault::Silent()));
  rig.Cycle();
  rig.Cycle();
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  // Only the file's own receipt counts: what was left open was cancelled down to 0, never
  // closed with the 3.00 still on it.
  const auto registered = rig.Registered();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].total, 300u);
  EXPECT_EQ(CountSales(registered[0]), 1);
}

TEST_P(ReliabilityFaults, AReceiptLeftOpenWithSumZeroIsClosedBeforeTheFileIsReadAgain) {
  struct Case {
    const char* what;
    bool article;
    std::string content;
    std::function<void(CycleRig&)> fault;
    int texts;  // on the registered receipt
  } cases[] = {
      // The final amount is not carried out: only the text lines are open, their sum is 0.
      {"sum mode, texts only", false, ":tag 2\n:second line\n" + kSale + "\n",
       [](CycleRig& rig) { rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Times(1).Do(Fault::Silent())); },
       2},
      // 12.00 and 1.00 sold, 12.50 paid: 0.50 open. The close is refused; the cancel voids the
      // 1.00, the sum is 0 with the 12.00 still sold, and the cancel's own close gets no answer.
      {"article mode, a sale a payment brought down to 0", true,
       SaleLine("MILK", 1200, 1000) + "\n" + SaleLine("TEA", 100, 1000) + "\n#PY1250\n",
       [](CycleRig& rig) {
         rig.model().faults().Add(FaultRule::Always().Times(1).Do(Fault::RefuseClose()));
         rig.model().faults().Add(FaultRule::Always().Skip(1).Times(1).Do(Fault::RefuseClose()));
       },
       0},
      // As the first case, and the close of what was left open is refused once more: its result
      // is not looked at (a register may refuse a close with nothing open), so the second
      // attempt's lines go under the first's. Registered once all the same.
      {"sum mode, texts only, the closing off refused", false, ":tag 2\n:second line\n" + kSale + "\n",
       [](CycleRig& rig) {
         rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Times(1).Do(Fault::Silent()));
         rig.model().faults().Add(FaultRule::Always().Times(1).Do(Fault::RefuseClose()));
       },
       4},
  };
  for (const auto& c : cases) {
    CycleRig rig(1, GetParam());
    rig.reg().Artik = c.article;
    rig.Put(1, "r.bon", c.content);
    c.fault(rig);
    for (int k = 0; k < 4 && rig.Exists(1, "r.bon"); ++k) rig.Cycle();
    EXPECT_FALSE(rig.Exists(1, "r.bon")) << c.what;
    const auto registered = rig.Registered();
    ASSERT_EQ(registered.size(), 1u) << c.what;
    int texts = 0;
    for (const TapeEntry& e : registered[0].entries) texts += e.kind == EntryKind::kText;
    EXPECT_EQ(texts, c.texts) << c.what;
    EXPECT_EQ(CountSales(registered[0]), c.article ? 2 : 0) << c.what;
  }
}

// The sales of a registered receipt that were not voided, by name.
std::vector<std::string> SaleNames(const TapeReceipt& r) {
  std::vector<std::string> out;
  for (const TapeEntry& e : r.entries) {
    if (e.kind == EntryKind::kSale && !e.voided) out.push_back(e.name.substr(0, e.name.find(' ')));
  }
  return out;
}

TEST_P(ReliabilityFaults, AFailedRequestOfALineDecidesNothingUnlessTheTotalFollowsTheRegisterOverIt) {
  struct Case {
    const char* what;
    std::string content;
    std::function<void(CycleRig&)> fault;  // on the first attempt only
    bool first_attempt_closes;
    std::vector<std::string> sales;
    std::vector<std::string> texts;
    uint64_t total;
  } cases[] = {
      // The second sale never reaches the register; the clear line then voids the first one, the
      // register's last, and the total would follow the register's 0.
      {"a sale lost before a clear line", SaleLine("MILK", 1200, 1000) + "\n" + SaleLine("TEA", 100, 1000) + "\n#VD\n",
       [](CycleRig& rig) { rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::Status71())); },
       false, {"MILK"}, {}, 1200},
      // The clear is not carried out: the sale it was to void stays, and the total follows it.
      {"a clear line not carried out", SaleLine("MILK", 1200, 1000) + "\n" + SaleLine("TEA", 100, 1000) + "\n#VD\n",
       [](CycleRig& rig) { rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::Silent())); },
       false, {"MILK"}, {}, 1200},
      // A sale lost before a restart line is cancelled with everything before it.
      {"a sale lost before a restart line", SaleLine("MILK", 1200, 1000) + "\n#VD0\n" + SaleLine("TEA", 100, 1000) + "\n#VD\n" + kSale + "\n",
       [](CycleRig& rig) { rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Times(1).Do(Fault::Status71())); },
       true, {"BREAD"}, {}, 300},
      // A text line shows in no sum: the receipt is registered without it.
      {"a text line the register did not print", ":first\n:second\n" + kSale + "\n",
       [](CycleRig& rig) { rig.model().faults().Add(FaultRule::OnCommand(CMD_TEXT).Skip(1).Times(1).Do(Fault::Silent())); },
       true, {"BREAD"}, {":first"}, 300},
      // The restart line's close is not looked at: what it voided stays under the new receipt.
      {"a restart line whose close is refused", ":before\n" + kSale + "\n#VD0\n:after\n" + kSale + "\n",
       [](CycleRig& rig) { rig.model().faults().Add(FaultRule::Always().Times(1).Do(Fault::RefuseClose())); },
       true, {"BREAD"}, {":before", ":after"}, 300},
      // A lost reply: the line is on the register, and the sums say so.
      {"a sale whose reply is lost", SaleLine("MILK", 1200, 1000) + "\n",
       [](CycleRig& rig) { rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Times(1).Do(Fault::DropReply())); },
       true, {"MILK"}, {}, 1200},
  };
  for (const auto& c : cases) {
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", c.content);
    c.fault(rig);
    rig.Cycle();
    EXPECT_EQ(!rig.Exists(1, "r.bon"), c.first_attempt_closes) << c.what;
    EXPECT_EQ(rig.Registered().empty(), !c.first_attempt_closes) << c.what;
    for (int k = 0; k < 3 && rig.Exists(1, "r.bon"); ++k) rig.Cycle();
    EXPECT_FALSE(rig.Exists(1, "r.bon")) << c.what;
    const auto registered = rig.Registered();
    ASSERT_EQ(registered.size(), 1u) << c.what;
    EXPECT_EQ(SaleNames(registered[0]), c.sales) << c.what;
    EXPECT_EQ(Texts(registered[0]), c.texts) << c.what;
    EXPECT_EQ(registered[0].total, c.total) << c.what;
  }
}

TEST_P(ReliabilityFaults, AnErrorAFailedSumQueryRaisesInALineDoesNotHoldTheFile) {
  // The percentage line's first sum query gets no answer and counts 0, so the drop the second one
  // shows is "negative": an overflow error, raised by a line but not by what the file says.
  CycleRig rig(1, GetParam());
  rig.Put(1, "r.bon", kSale + "\n#-%10\n");
  rig.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Times(10).Do(Fault::Silent()));
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  EXPECT_TRUE(rig.cycle->held().empty());
  for (int k = 0; k < 2 && rig.Exists(1, "r.bon"); ++k) rig.Cycle();
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  ASSERT_EQ(rig.Registered().size(), 1u);
  EXPECT_EQ(rig.Registered()[0].total, 270u);  // 3.00 less 10 per cent
}

TEST_P(ReliabilityFaults, TheDeleteFollowsTheCloseRequestByTheSettleSleepAndTheReply) {
  // The one point a restart cannot see: the register has closed the receipt, the file is not yet
  // deleted. With a reply at once it lasts the 160 ms sleep; with the reply lost, the collection,
  // the wait for a late reply to it to pass (until 3000 ms after the collection began) and the
  // verdict's sum query (160 ms more when it is answered).
  struct Case {
    const char* what;
    std::function<void(CycleRig&)> fault;
    int64_t window_ms;
  } cases[] = {
      {"reply at once", [](CycleRig&) {}, 160},
      {"reply lost", [](CycleRig& rig) {
         rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::DropReply()));
       }, 160 + 3000 + 160},
  };
  for (const auto& c : cases) {
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n");
    c.fault(rig);
    rig.Cycle();
    int64_t close_at = -1;
    for (const auto& s : rig.ports.sent()) {
      if (IsCloseFrame(HexToBytes(s.hex))) close_at = s.at_ms;
    }
    ASSERT_EQ(rig.files.deleted.size(), 1u) << c.what;
    EXPECT_EQ(rig.files.deleted[0].first - close_at, c.window_ms) << c.what;
  }
}

}  // namespace
}  // namespace kestovar
