// A reply that comes after its exchange gave up, on every register variant: it must cost only
// that exchange. Taken for the next request's reply instead, it would shift every later reply
// by one on a register that answers slowly but in time (each reply then comes after the next
// request went out), and the receipt would read sums and verdicts of other requests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "link/frame.h"
#include "link/transact.h"
#include "model_rig.h"
#include "ops/codes.h"

namespace kestovar {
namespace {

// Answers in time, but slowly: every reply starts 700 ms after its request, 540 ms into the
// collection (after the 160 ms sleep and most pauses between requests).
constexpr int64_t kSlowReplyMs = 700;
// One reply 800 ms later still: it starts 1340 ms into its collection, after the 1000 ms the
// hunt for its start waits.
constexpr int64_t kLateByMs = 800;

// Data bytes of the model's reply to each command (its rules; no status reply here).
size_t ReplyDataBytes(uint8_t command) {
  switch (command) {
    case CMD_PROBE: return 8;
    case CMD_SUM: return 18;
    case CMD_KEYS: return 2;
    default: return 0;
  }
}

// Every request and the reply the link left for it, and what it let pass before a request.
struct Recorded : FrameTrace {
  void Sent(const PortSpec&, std::string_view hex) override { exchanges.push_back({std::string(hex), "", 0}); }
  void Received(const PortSpec&, std::string_view hex, uint8_t result) override {
    exchanges.back().reply = hex;
    exchanges.back().result = result;
  }
  void Dropped(const PortSpec&, std::string_view hex) override { dropped.emplace_back(hex); }

  struct Exchange {
    std::string request;
    std::string reply;
    uint8_t result;
  };
  std::vector<Exchange> exchanges;
  std::vector<std::string> dropped;

  // The exchanges whose reply is not one the register gives to that request: of another
  // command's length, or another command's echo where the variant echoes it.
  std::vector<std::string> Misattributed(const ModelVariant& variant) const {
    std::vector<std::string> out;
    for (const Exchange& e : exchanges) {
      if (e.result != kTransactOk) continue;
      const Bytes req = HexToBytes(e.request), rep = HexToBytes(e.reply);
      const bool length_ok = rep.size() == ReplyDataBytes(req[3]) + 6;
      const bool echo_ok = !variant.echo_command || rep[3] == req[3];
      if (!length_ok || !echo_ok) out.push_back(e.request + " got " + e.reply);
    }
    return out;
  }
};

class LinkLateReply : public ::testing::TestWithParam<ModelVariant> {};

INSTANTIATE_TEST_SUITE_P(EveryVariant, LinkLateReply, ::testing::ValuesIn(AllVariants()), VariantName());

TEST_P(LinkLateReply, EveryLaterExchangeGetsItsOwnReply) {
  ModelRig rig;
  rig.model.SetVariant(GetParam());
  rig.model.faults().Add(FaultRule::Always().Do(Fault::Delay(kSlowReplyMs)));
  rig.model.faults().Add(FaultRule::OnCommand(CMD_PROBE).Times(1).Do(Fault::Delay(kLateByMs)));
  Recorded trace;
  rig.ctx.trace = &trace;

  const uint8_t a = rig.model.ReplyAddress();
  const std::string probe_reply = ReplyHex(a, rig.model.ReplyCommand(CMD_PROBE), "1112131415161718");
  const std::string sum_reply = ReplyHex(a, rig.model.ReplyCommand(CMD_SUM), std::string(36, '0'));
  const std::string probe = RequestHead(1) + "1000", sum = RequestHead(1) + "2C00";
  const std::vector<std::pair<std::string, std::string>> asked = {
      {probe, ""}, {sum, sum_reply}, {probe, probe_reply}, {sum, sum_reply}, {sum, sum_reply}, {probe, probe_reply}};
  for (const auto& [request, reply] : asked) {
    std::string frame = request;
    const uint8_t result = Transact(rig.ctx, frame);
    EXPECT_EQ(frame, reply) << request;
    EXPECT_EQ(result, reply.empty() ? kTransactNoReply : kTransactOk) << request;
  }
  // What the next exchange let pass is the late reply, whole.
  EXPECT_EQ(trace.dropped, std::vector<std::string>{probe_reply});
}

TEST_P(LinkLateReply, AReceiptOnASlowRegisterLosesOnlyTheExchangeWhoseReplyCameLate) {
  const std::string sale = "1001BREAD       0000015000002000201051";  // 3.00
  const std::string receipt = ":Shop\r\n" + sale + "\r\n" + sale + "\r\n#PY1000\r\n";
  // The requests of this receipt on a register that answers at once.
  std::vector<std::string> plain;
  {
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", receipt);
    rig.Cycle();
    ASSERT_EQ(rig.Registered().size(), 1u);
    plain = rig.SentText();
  }

  CycleRig rig(1, GetParam());
  rig.model().faults().Add(FaultRule::Always().Do(Fault::Delay(kSlowReplyMs)));
  // The register carries out the keys of the receipt's first sale; their reply comes too late.
  rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Times(1).Do(Fault::Delay(kLateByMs)));
  Recorded trace;
  rig.ctx.trace = &trace;
  rig.Put(1, "r.bon", receipt);
  rig.Cycle();

  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  ASSERT_EQ(rig.Registered().size(), 1u);
  EXPECT_EQ(rig.Registered()[0].total, 1000u);
  EXPECT_EQ(trace.Misattributed(GetParam()), std::vector<std::string>{});
  // The same requests as on the fast register: nothing asked again, nothing given up.
  EXPECT_EQ(rig.SentText(), plain);
  int failed = 0;
  for (const auto& e : trace.exchanges) failed += e.result != kTransactOk;
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(rig.errors, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestovar
