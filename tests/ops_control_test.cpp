// Lock, close, cancelling what is open, clearing and the copy, against the register model.
#include <gtest/gtest.h>

#include "config/errors.h"
#include "link/frame.h"
#include "model_rig.h"
#include "ops/amounts.h"
#include "ops/codes.h"
#include "ops/control.h"

namespace kestovar {
namespace {

const std::string kSum = "AA55012C00";
// Key requests carry a length, a key count and the keys: 02, 01, 1B is one key, 1B. The close
// differs in the key alone, 20.
const std::string kClear = "AA55012D02011B";
const std::string kClose = "AA55012D020120";
const std::string kLock = "AA5501390101";

// Puts n amounts of 1.00 on the model's open receipt, outside what the test looks at.
size_t OpenAmounts(ModelRig& rig, int n) {
  for (int k = 0; k < n; ++k) EnterAmount(rig.ctx, 100);
  return rig.ports.sent().size();
}

// The data start at digit 11 of the reply. A refusal is digits 12 to 14 all F with digit 11 not F:
// 0FFF and 3FFF are refused, while FFFF and 0FFE are not.
TEST(OpsClose, ReplyDigitsDecideTheFlag) {
  struct Case {
    const char* what;
    std::string data;
    bool error;
  } cases[] = {
      {"carried out", "0000", false},
      {"FF FF", "FFFF", false},
      {"refused 0F FF", "0FFF", true},
      {"3F FF", "3FFF", true},
      {"0F FE", "0FFE", false},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.model.faults().Add(FaultRule::Always().Do(Fault::Raw(HexToBytes(ReplyHex(1, CMD_KEYS, c.data)))));
    // Starts from the opposite value, so the case passes only if the close writes the flag itself,
    // whether to set or to clear it.
    rig.state.ErrorFlag = !c.error;
    rig.state.ArticleNumber = 7;
    // The result tells whether the exchange worked, not whether the register agreed, so a refusal
    // also returns 0. The caller has to look at ErrorFlag.
    EXPECT_EQ(CloseReceipt(rig.ctx), 0) << c.what;
    EXPECT_EQ(rig.state.ErrorFlag, c.error) << c.what;
    EXPECT_EQ(rig.state.ArticleNumber, 0) << c.what;
    EXPECT_EQ(rig.SentText(), std::vector<std::string>{kClose}) << c.what;
  }
  // A reply with no data from address 0xC4: digits 11-12 are its checksum 0F, digits 13 and 14
  // are missing and count as not F.
  ModelRig rig(true, 0xC4);
  rig.model.faults().Add(FaultRule::Always().Do(Fault::Raw(HexToBytes("AA55C42D000F"))));
  EXPECT_EQ(CloseReceipt(rig.ctx), 0);
  EXPECT_FALSE(rig.state.ErrorFlag);
}

// Tries each address with each command, once accepted and once refused. A reply must not be judged
// by its address or its echoed command.
TEST(OpsClose, OnlyTheDataJudgeACorrectReplyWhateverItsAddressAndCommand) {
  // Registers answer with their own address or 0, and echo the command byte or not.
  for (uint8_t address : {uint8_t{1}, uint8_t{0}, uint8_t{2}}) {
    for (uint8_t command : {CMD_KEYS, uint8_t{0x00}, CMD_SUM}) {
      for (const auto& [data, refused] : {std::pair<std::string, bool>{"0000", false}, {"0FFF", true}}) {
        ModelRig rig;
        rig.model.faults().Add(FaultRule::Always().Do(Fault::Raw(HexToBytes(ReplyHex(address, command, data)))));
        const std::string what = ReplyHex(address, command, data);
        EXPECT_EQ(CloseReceipt(rig.ctx), 0) << what;
        EXPECT_EQ(rig.state.ErrorFlag, refused) << what;
      }
    }
  }
}

TEST(OpsClose, AfterAPaymentAndOnFailure) {
  ModelRig rig;
  rig.state.PaymentFlag = true;
  CloseReceipt(rig.ctx);
  EXPECT_EQ(rig.SentText(), std::vector<std::string>{"AA55012D020121"});
  ModelRig silent;
  silent.model.faults().Add(FaultRule::Always().Do(Fault::Silent()));
  // Without a reply the result is 1 and ErrorFlag is set as well.
  EXPECT_EQ(CloseReceipt(silent.ctx), 1);
  EXPECT_TRUE(silent.state.ErrorFlag);
  ModelRig refused;
  refused.model.faults().Add(FaultRule::Always().Do(Fault::RefuseClose()));
  EnterAmount(refused.ctx, 500);
  CloseReceipt(refused.ctx);
  EXPECT_TRUE(refused.state.ErrorFlag);
  EXPECT_EQ(refused.model.open_sum(), 500u);  // the receipt stays open
}

// Each press voids one amount, and the sum is queried again to see whether anything is left. A
// press takes 160 + 400 + 160 = 720 ms, so the close goes out at t + 160 + 3 x 720 = t + 2320.
TEST(OpsCancel, ThreeClearsThenTheClose) {
  ModelRig rig;
  const size_t from = OpenAmounts(rig, 3);
  const int64_t t = rig.clock.NowMs();
  CancelOpenReceipt(rig.ctx, 1);
  // sum, then per press: clear, Pause(400), sum; then the close and Pause(4000).
  using S = std::vector<std::pair<int64_t, std::string>>;
  S expected = {{t, kSum}};
  int64_t at = t + 160;
  for (int press = 0; press < 3; ++press) {
    expected.emplace_back(at, kClear);
    at += 160 + 400;
    expected.emplace_back(at, kSum);
    at += 160;
  }
  expected.emplace_back(at, kClose);
  EXPECT_EQ(rig.Schedule(from), expected);
  EXPECT_EQ(rig.clock.NowMs(), at + 160 + 4000);
  EXPECT_EQ(rig.model.open_sum(), 0u);
  EXPECT_FALSE(rig.state.ErrorFlag);
  ASSERT_EQ(rig.model.tape().size(), 1u);  // the voided attempt is closed
}

// With a sum of 0 at the start there is no clear, but the close is still sent. The pause after it
// is then Pause(1000), not the Pause(4000) that follows a cancelled receipt.
TEST(OpsCancel, NothingOpenStillClosesAndPauses) {
  ModelRig rig(/*dalas=*/false);
  CancelOpenReceipt(rig.ctx, 1);
  EXPECT_EQ(rig.SentText(), (std::vector<std::string>{kSum, kClose}));
  EXPECT_EQ(rig.clock.NowMs(), 160 + 160 + 4200);  // Pause(1000) stretched
}

TEST(OpsCancel, RelocksEveryTwentyPresses) {
  ModelRig rig;
  rig.state.Registers[1].LockKeyBord = true;
  const size_t from = OpenAmounts(rig, 40);
  CancelOpenReceipt(rig.ctx, 1);
  const auto sent = rig.SentText(from);
  std::vector<size_t> locks;
  int presses = 0;
  for (size_t k = 0; k < sent.size(); ++k) {
    // Each lock is noted with the number of presses before it, so 20 and 40 mean right after those
    // presses. The second lock still comes before the close.
    if (sent[k] == kClear) ++presses;
    if (sent[k] == kLock) locks.push_back(static_cast<size_t>(presses));
  }
  EXPECT_EQ(presses, 40);
  EXPECT_EQ(locks, (std::vector<size_t>{20, 40}));
  EXPECT_EQ(sent.back(), kClose);
  EXPECT_EQ(rig.model.locks(), 2u);
}

TEST(OpsCancel, FirstSumFailingGivesUpAtOnce) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Do(Fault::Silent()));
  CancelOpenReceipt(rig.ctx, 1);
  EXPECT_TRUE(rig.state.ErrorFlag);
  // A sum that cannot be read says nothing about what is open, so neither a clear nor a close may
  // follow.
  for (const auto& s : rig.SentText()) EXPECT_EQ(s, kSum);
}

// The offset keeps the sum above 0, so the loop never sees an empty receipt. The press count stops
// at 255: the next press throws before its clear is sent, and the close is not reached.
TEST(OpsCancel, TheTwoHundredFiftySixthPressOverflows) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Do(Fault::SumOffset(1)));  // never 0
  EXPECT_THROW(CancelOpenReceipt(rig.ctx, 1), OverflowError);
  int clears = 0;
  for (const auto& s : rig.SentText()) clears += s == kClear;
  EXPECT_EQ(clears, 255);
  EXPECT_NE(rig.SentText().back(), kClose);
}

// Two amounts of 100 are open and the clear voids the last, so the total becomes 100 whatever it
// held before. When the sum cannot be read, the total becomes 0 instead of keeping the old 500,
// and ErrorFlag tells that 0 from a real one.
TEST(OpsClearAndResync, TotalFollowsTheRegister) {
  ModelRig rig;
  const size_t from = OpenAmounts(rig, 2);
  rig.state.ReceiptTotal = 12345;
  const int64_t t = rig.clock.NowMs();
  ClearAndResync(rig.ctx);
  using S = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(rig.Schedule(from), (S{{t, kClear}, {t + 160 + 250, kSum}}));
  EXPECT_EQ(rig.state.ReceiptTotal, 100u);
  ModelRig silent;
  silent.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Do(Fault::Silent()));
  silent.state.ReceiptTotal = 500;
  ClearAndResync(silent.ctx);
  EXPECT_EQ(silent.state.ReceiptTotal, 0u);
  EXPECT_TRUE(silent.state.ErrorFlag);
}

TEST(OpsCopyAndLock, FramesAndPauses) {
  ModelRig rig(/*dalas=*/false);
  EXPECT_EQ(LockKeyboard(rig.ctx), 0);
  PrintCopy(rig.ctx);
  EXPECT_EQ(rig.SentText(), (std::vector<std::string>{kLock, "AA55012D03023120"}));
  // The lock has no pause of its own: its 160 ms is followed directly by the copy's exchange.
  EXPECT_EQ(rig.clock.NowMs(), 160 + 160 + 12600);  // Pause(3000) stretched
  EXPECT_EQ(rig.model.copies(), 1u);
  ModelRig silent;
  silent.model.faults().Add(FaultRule::Always().Do(Fault::Silent()));
  // Like CloseReceipt, it returns 1 when no reply comes.
  EXPECT_EQ(LockKeyboard(silent.ctx), 1);
}

}  // namespace
}  // namespace kestovar
