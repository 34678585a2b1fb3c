// The fault plan, seen from the line: which bytes arrive when over the in-process port.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model_port.h"
#include "ops/codes.h"
#include "register_model.h"
#include "sim_frames.h"
#include "virtual_clock.h"

namespace kestovar {
namespace {

using namespace simtest;

// Probe at address 1 with identity 01..08: 01+10+08+24 = 3D -> C3.
const std::string kProbeReply = "AA550110080102030405060708C3";
// The checksum is appended by Request: 01+10+00 = 11 -> EF.
const Bytes kProbe = Request("AA55011000");
const Bytes kSum = Request("AA55012C00");
// 12.34 keyed as an amount.
const Bytes kAmount1234 = Keys(1, {DigitKey('1'), DigitKey('2'), KEY_POINT, DigitKey('3'),
                                   DigitKey('4'), KEY_AMOUNT});
const Bytes kClose = Keys(1, {KEY_CLOSE});

// Runs of bytes that arrived together: (virtual ms, hex).
using Arrivals = std::vector<std::pair<int64_t, std::string>>;

// One model on port 1 under virtual time, fresh for each test. The clock is declared before the
// ports because they are constructed from it.
class ModelFaults : public ::testing::Test {
 protected:
  ModelFaults() { ports.Attach(1, model); }

  // Writes `request` at `at` ms and collects what arrives within `window` ms.
  Arrivals Exchange(const Bytes& request, int64_t at = 1000, int64_t window = 5000) {
    // The clock moves before the write, so reply times count from `at`: with a delay of 300 and
    // `at` 1000 the bytes come at 1300.
    clock.AdvanceTo(at);
    auto port = ports.Open(PortSpec{1, ""});
    port->Write(request.data(), request.size());
    Arrivals out;
    const int64_t end = at + window;
    // Each pass waits for what is left of the window and takes everything readable at that moment
    // as one entry. Bytes with different times therefore make separate entries, and silence ends
    // the loop. The buffer of 64 holds the longest reply used here, 24 bytes, so no batch is
    // split.
    while (clock.NowMs() < end && port->WaitReadable(end - clock.NowMs())) {
      uint8_t buf[64];
      const size_t n = port->Read(buf, sizeof buf);
      out.emplace_back(clock.NowMs(), BytesToHex(buf, n));
    }
    return out;
  }

  void Add(FaultRule rule) { model.faults().Add(std::move(rule)); }

  VirtualClock clock;
  ModelPorts ports{clock};
  RegisterModel model{1, Ident(1)};
};

TEST_F(ModelFaults, WithoutFaultsTheWholeReplyArrivesAtOnce) {
  EXPECT_EQ(Exchange(kProbe), (Arrivals{{1000, kProbeReply}}));
}

// Runs each fault alone against the same probe. A row has its own clock, ports and model, so no
// rule or elapsed time carries over to the next.
TEST_F(ModelFaults, EachKindOnAProbe) {
  struct Case {
    const char* what;
    Fault fault;
    Arrivals arrivals;
  };
  // A status reply has address 00 even though the model sits at 1: 00+6F+00 = 6F -> 91, and 71 ->
  // 8F. The bad checksum is one above the right C3. Truncating to 5 leaves the start bytes,
  // address, command and length; 40 exceeds the 14 bytes of the reply and cuts nothing.
  const Case cases[] = {
      {"silent", Fault::Silent(), {}},
      {"delay", Fault::Delay(300), {{1300, kProbeReply}}},
      {"noise", Fault::Noise({0x00, 0xFF, 0x13}), {{1000, "00FF13" + kProbeReply}}},
      {"bad checksum", Fault::BadChecksum(), {{1000, "AA550110080102030405060708C4"}}},
      {"status 6F", Fault::Status6F(), {{1000, "AA55006F0091"}}},
      {"status 71", Fault::Status71(), {{1000, "AA550071008F"}}},
      {"dropped reply", Fault::DropReply(), {}},
      {"truncated to 5", Fault::Truncate(5), {{1000, "AA55011008"}}},
      {"truncated past its end", Fault::Truncate(40), {{1000, kProbeReply}}},
      {"raw bytes", Fault::Raw({0xAA, 0x55, 0x07}), {{1000, "AA5507"}}},
      {"a sum offset leaves a probe alone", Fault::SumOffset(5), {{1000, kProbeReply}}},
      {"pacing off", Fault::Pacing(false), {{1000, kProbeReply}}},
  };
  for (const Case& c : cases) {
    VirtualClock clk;
    ModelPorts p{clk};
    RegisterModel m{1, Ident(1)};
    p.Attach(1, m);
    m.faults().Add(FaultRule::Always().Do(c.fault));
    auto port = p.Open(PortSpec{1, ""});
    clk.AdvanceTo(1000);
    port->Write(kProbe.data(), kProbe.size());
    Arrivals got;
    // The wait shrinks as the clock moves, so the end stays fixed at 6000, which is 5000 ms after
    // the write.
    while (port->WaitReadable(6000 - clk.NowMs())) {
      uint8_t buf[64];
      const size_t n = port->Read(buf, sizeof buf);
      got.emplace_back(clk.NowMs(), BytesToHex(buf, n));
    }
    EXPECT_EQ(got, c.arrivals) << c.what;
  }
}

// The first byte comes at 1051, one step after the delay has passed, and the fourteenth at 1064.
TEST_F(ModelFaults, PacingSpacesTheBytesAMillisecondApartAfterTheDelay) {
  Add(FaultRule::Always().Do(Fault::Delay(50)));
  Add(FaultRule::Always().Do(Fault::Pacing()));
  const Arrivals got = Exchange(kProbe);
  ASSERT_EQ(got.size(), 14u);
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].first, 1000 + 50 + static_cast<int64_t>(k) + 1);
    // Two hex digits per byte, so byte k starts at character 2k.
    EXPECT_EQ(got[k].second, kProbeReply.substr(2 * k, 2));
  }
}

// The probe matches both rules and the one added last decides. The sum request matches only the
// first, so its 24 bytes (5 of head, 18 of data, 1 checksum) arrive one by one.
TEST_F(ModelFaults, LaterPacingRuleForOneCommandWins) {
  Add(FaultRule::Always().Do(Fault::Pacing()));
  Add(FaultRule::OnCommand(CMD_PROBE).Do(Fault::Pacing(false)));
  EXPECT_EQ(Exchange(kProbe), (Arrivals{{1000, kProbeReply}}));
  EXPECT_EQ(Exchange(kSum, 2000).size(), 24u) << "the sum reply is still paced";
}

// The request goes straight to the model, and the open sum shows whether the keyed amount was
// booked. A delay holds back only the reply: the sum is 1234 at once, though the answer is due at
// 2000.
TEST_F(ModelFaults, SuppressingFaultsDoNotCarryTheRequestOut) {
  struct Case {
    const char* what;
    Fault fault;
    uint64_t sum_after;
  };
  const Case cases[] = {
      {"silent", Fault::Silent(), 0},
      {"status 6F", Fault::Status6F(), 0},
      {"status 71", Fault::Status71(), 0},
      {"raw", Fault::Raw({0x00}), 0},
      {"dropped reply: carried out", Fault::DropReply(), 1234},
      {"bad checksum: carried out", Fault::BadChecksum(), 1234},
      {"delay: carried out", Fault::Delay(2000), 1234},
  };
  for (const Case& c : cases) {
    RegisterModel m{1, Ident(1)};
    m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Do(c.fault));
    m.OnRequest(kAmount1234, 0);
    EXPECT_EQ(m.open_sum(), c.sum_after) << c.what;
  }
}

// The offset shows in the reply and not in the receipt. The 28 zeros are the 14 data bytes that
// follow the four of the sum.
TEST_F(ModelFaults, SumOffsetShiftsTheReportedSumOnly) {
  Add(FaultRule::Always().Times(1).Do(Fault::SumOffset(5)));
  Exchange(kAmount1234, 1000, 500);  // not a sum request: does not use up the rule
  // 1239 = 04D7: 01+2C+12+04+D7 = 11A -> 1A -> E6
  EXPECT_EQ(Exchange(kSum, 2000, 500),
            (Arrivals{{2000, "AA55012C12000004D7" + std::string(28, '0') + "E6"}}));
  EXPECT_EQ(model.open_sum(), 1234u);
  // 1234 = 04D2: checksum EB, the rule is spent
  EXPECT_EQ(Exchange(kSum, 3000),
            (Arrivals{{3000, "AA55012C12000004D2" + std::string(28, '0') + "EB"}}));
}

// The receipt is empty, so 0 - 1 gives FFFFFFFF in the four-byte field.
TEST_F(ModelFaults, NegativeSumOffsetWrapsAsTheRegistersField) {
  Add(FaultRule::OnCommand(CMD_SUM).Do(Fault::SumOffset(-1)));
  // FFFFFFFF: 01+2C+12+FF*4 = 43B -> 3B -> C5
  EXPECT_EQ(Exchange(kSum), (Arrivals{{1000, "AA55012C12FFFFFFFF" + std::string(28, '0') + "C5"}}));
}

TEST_F(ModelFaults, RefusedCloseLeavesTheReceiptOpenOnce) {
  Add(FaultRule::Always().Times(1).Do(Fault::RefuseClose()));
  Exchange(kAmount1234, 1000, 500);  // not a close: does not use up the rule
  EXPECT_EQ(Exchange(kClose, 2000, 500), (Arrivals{{2000, kRefused1}}));
  EXPECT_EQ(model.open_sum(), 1234u);
  // The refused close neither printed nor emptied anything, so the same close can be repeated and
  // succeeds.
  EXPECT_TRUE(model.tape().empty());
  EXPECT_EQ(Exchange(kClose, 3000), (Arrivals{{3000, kAck1}}));
  EXPECT_EQ(model.tape().size(), 1u);
  EXPECT_EQ(model.open_sum(), 0u);
}

// The sum requests are the 1st, 3rd, 4th and 6th. Two are skipped, the third of them (4th in the
// list) meets the silence, and the last finds the rule spent. The probes between them do not move
// the count.
TEST_F(ModelFaults, SkipAndTimesCountMatchingRequestsOnly) {
  Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(1).Do(Fault::Silent()));
  std::vector<bool> answered;
  int64_t t = 1000;
  for (const Bytes* r : {&kSum, &kProbe, &kSum, &kSum, &kProbe, &kSum}) {
    answered.push_back(!Exchange(*r, t, 500).empty());
    t += 1000;
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, true, true, false, true, true}));
}

// The request to address 2 goes unanswered anyway, so the single silence is still there for the
// first probe and gone for the second.
TEST_F(ModelFaults, IgnoredRequestsDoNotCount) {
  Add(FaultRule::Always().Times(1).Do(Fault::Silent()));
  Exchange(Request("AA55021000"), 1000, 500);  // another address
  EXPECT_TRUE(Exchange(kProbe, 2000, 500).empty());
  EXPECT_EQ(Exchange(kProbe, 3000, 500).size(), 1u);
}

// Delays add up: 1000+100+20 = 1120. The noise byte goes in front and does not count towards the
// three bytes kept, so AA5501 survives whole. The altered checksum lies beyond the cut and cannot
// be seen.
TEST_F(ModelFaults, FaultsCombine) {
  Add(FaultRule::Always().Do(Fault::Delay(100)));
  Add(FaultRule::Always().Do(Fault::Delay(20)));
  Add(FaultRule::Always().Do(Fault::Noise({0x01})));
  Add(FaultRule::Always().Do(Fault::BadChecksum()));
  Add(FaultRule::Always().Do(Fault::Truncate(3)));
  EXPECT_EQ(Exchange(kProbe), (Arrivals{{1120, "01AA5501"}}));
}

TEST_F(ModelFaults, ClearRemovesEveryRule) {
  Add(FaultRule::Always().Do(Fault::Silent()));
  model.faults().Clear();
  EXPECT_EQ(Exchange(kProbe), (Arrivals{{1000, kProbeReply}}));
}

}  // namespace
}  // namespace kestovar
