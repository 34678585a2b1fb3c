// Identity probe and sum query against the register model, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/frame.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "ops/queries.h"

namespace kestovar {
namespace {

constexpr int64_t kExchange = 160;          // a request answered at once
constexpr int64_t kSilentExchange = 1161;   // 160 ms sleep, then more than 1000 ms of hunting
// After a silent exchange a late reply may still come: the next request on the line waits until
// 3000 ms after that collection began.
constexpr int64_t kLateReplyPassed = 160 + 3000;

const std::string kProbe = "AA55011000";
const std::string kSum = "AA55012C00";

std::string ProbeReply() { return ReplyHex(1, CMD_PROBE, "1112131415161718"); }

TEST(OpsProbe, AnswerOnlyOnTheThirdAttempt) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::Always().Times(2).Do(Fault::Silent()));
  const ProbeResult p = ProbeIdentity(rig.ctx);
  EXPECT_EQ(p.text, ProbeReply());
  EXPECT_FALSE(p.gave_up);
  EXPECT_EQ(rig.beeper.beeps, 2);
  // Each failed attempt: the exchange, then Pause(1000), and what is left of the wait for a
  // late reply to it.
  const int64_t second = std::max<int64_t>(kSilentExchange + 1000, kLateReplyPassed);
  const int64_t third = second + std::max<int64_t>(kSilentExchange + 1000, kLateReplyPassed);
  using S = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(rig.Schedule(), (S{{0, kProbe}, {second, kProbe}, {third, kProbe}}));
  EXPECT_EQ(rig.clock.NowMs(), third + kExchange);
}

TEST(OpsProbe, SilentRegisterGivesUpWithThreeBeepsAndStartupLeavesIdentEmpty) {
  ModelRig rig(/*dalas=*/false);
  rig.model.faults().Add(FaultRule::Always().Do(Fault::Silent()));
  rig.state.Registers[1].Ident = "stale";
  StartupProbe(rig.ctx, 1);
  EXPECT_EQ(rig.state.Registers[1].Ident, "");
  EXPECT_EQ(rig.beeper.beeps, 3);
  EXPECT_EQ(rig.SentText().size(), 3u);
  EXPECT_EQ(rig.clock.NowMs(), 3 * (kSilentExchange + 4200));  // Pause(1000) stretched
}

TEST(OpsProbe, StartupStoresA28DigitReply) {
  ModelRig rig;
  StartupProbe(rig.ctx, 1);
  EXPECT_EQ(rig.state.Registers[1].Ident, ProbeReply());
  EXPECT_EQ(rig.state.Registers[1].Ident.size(), 28u);
}

TEST(OpsProbe, ThirdFailureGivesUpEvenWith28Digits) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::Always().Do(Fault::BadChecksum()));
  // A 28-digit reply with a wrong checksum stops the probe at once, without giving up...
  ProbeResult p = ProbeIdentity(rig.ctx);
  EXPECT_FALSE(p.gave_up);
  EXPECT_EQ(p.text.size(), 28u);
  EXPECT_EQ(rig.beeper.beeps, 1);
  // ...while two silent attempts and then such a reply make the third failure.
  ModelRig rig2;
  rig2.model.faults().Add(FaultRule::Always().Times(2).Do(Fault::Silent()));
  rig2.model.faults().Add(FaultRule::Always().Do(Fault::BadChecksum()));
  p = ProbeIdentity(rig2.ctx);
  EXPECT_TRUE(p.gave_up);
  EXPECT_EQ(p.text.size(), 28u);
  EXPECT_EQ(rig2.beeper.beeps, 3);
}

TEST(OpsProbe, TenCorrectRepliesOfTheWrongLengthGiveUp) {
  ModelRig rig;
  // A correct frame with 9 data bytes (30 digits) instead of 8.
  rig.model.faults().Add(
      FaultRule::Always().Do(Fault::Raw(HexToBytes(ReplyHex(1, CMD_PROBE, "111213141516171819")))));
  const ProbeResult p = ProbeIdentity(rig.ctx);
  EXPECT_TRUE(p.gave_up);
  EXPECT_EQ(p.text.size(), 30u);
  EXPECT_EQ(rig.SentText().size(), 10u);
  EXPECT_EQ(rig.beeper.beeps, 0);
  ModelRig rig2;
  StartupProbe(rig2.ctx, 1);
  rig2.model.faults().Add(
      FaultRule::Always().Do(Fault::Raw(HexToBytes(ReplyHex(1, CMD_PROBE, "11")))));
  StartupProbe(rig2.ctx, 1);
  EXPECT_EQ(rig2.state.Registers[1].Ident, "");
}

TEST(OpsSum, ReadsTheFirstFourDataBytes) {
  struct Case {
    const char* what;
    std::string data;  // the reply's data bytes
    uint32_t sum;
  } cases[] = {
      {"1234", "000004D2" + std::string(28, '0'), 1234},
      {"first digit F reads 0", "FFFFFF9C" + std::string(28, '0'), 0},
      {"F0000000 reads 0", "F0000000" + std::string(28, '0'), 0},
      {"EFFFFFFF is a sum", "EFFFFFFF" + std::string(28, '0'), 0xEFFFFFFFu},
      {"20 data bytes", "00000064" + std::string(32, '0'), 100},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.model.faults().Add(FaultRule::Always().Do(Fault::Raw(HexToBytes(ReplyHex(1, CMD_SUM, c.data)))));
    rig.state.ErrorFlag = true;  // every attempt overwrites it
    EXPECT_EQ(ReadReceiptSum(rig.ctx), c.sum) << c.what;
    EXPECT_FALSE(rig.state.ErrorFlag) << c.what;
    EXPECT_EQ(rig.SentText(), std::vector<std::string>{kSum}) << c.what;
  }
}

TEST(OpsSum, TheModelsOpenSumAndOffsets) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Do(Fault::SumOffset(-100)));
  EXPECT_EQ(ReadReceiptSum(rig.ctx), 0u);  // 0xFFFFFF9C
}

TEST(OpsSum, AnsweredOnlyAtTheTenthAttempt) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::Always().Times(9).Do(Fault::Silent()));
  EXPECT_EQ(ReadReceiptSum(rig.ctx), 0u);
  EXPECT_FALSE(rig.state.ErrorFlag);
  // Pause(500) before attempts 2, 4, 6, 8 and 10; each attempt after a silent one also waits
  // for a late reply to that one to pass.
  std::vector<std::pair<int64_t, std::string>> expected;
  int64_t t = 0;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    expected.emplace_back(t, kSum);
    t += std::max<int64_t>(kSilentExchange + (attempt % 2 == 1 ? 500 : 0), kLateReplyPassed);
  }
  EXPECT_EQ(rig.Schedule(), expected);
}

TEST(OpsSum, FailuresGiveZeroWithErrorFlag) {
  struct Case {
    const char* what;
    Fault fault;
  } cases[] = {
      {"silent", Fault::Silent()},
      {"50 digits", Fault::Raw(HexToBytes(ReplyHex(1, CMD_SUM, std::string(38, '0'))))},
      {"status 71", Fault::Status71()},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.model.faults().Add(FaultRule::Always().Do(c.fault));
    EXPECT_EQ(ReadReceiptSum(rig.ctx), 0u) << c.what;
    EXPECT_TRUE(rig.state.ErrorFlag) << c.what;
    EXPECT_EQ(rig.SentText().size(), 10u) << c.what;
  }
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

TEST(OpsSum, ASumObtainedAfterRetriesIsAConfirmedRequest) {
  struct Case {
    const char* what;
    std::vector<Fault> faults;  // each on the first few sum requests, as given
    uint64_t failed;            // FailedRequests after the query
  } cases[] = {
      {"first attempt answers", {}, 0},
      {"answers at the third attempt", {Fault::Silent(), Fault::BadChecksum()}, 0},
      {"never answers", std::vector<Fault>(10, Fault::Silent()), 1},
      // Correct frames of the wrong length never count as a sum: one failed query all the same.
      {"only wrong lengths",
       std::vector<Fault>(10, Fault::Raw(HexToBytes(ReplyHex(1, CMD_SUM, std::string(38, '0'))))), 1},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    for (size_t k = 0; k < c.faults.size(); ++k) {
      rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(k).Times(1).Do(c.faults[k]));
    }
    rig.state.FailedRequests = 5;
    ReadReceiptSum(rig.ctx);
    EXPECT_EQ(rig.state.FailedRequests, 5 + c.failed) << c.what;
  }
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

TEST(OpsProbe, StartupNeverStoresADamagedReply) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::Always().Do(Fault::BadChecksum()));
  StartupProbe(rig.ctx, 1);  // 28 digits, but not a correct frame
  EXPECT_EQ(rig.state.Registers[1].Ident, "");
}

}  // namespace
}  // namespace kestovar
