// Transact in real time, through the system's serial port, against the register model served
// on a pseudo-terminal.
#include <gtest/gtest.h>

#include "link/frame.h"
#include "link/transact.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "pty_server.h"

namespace kestovar {
namespace {

struct PtyRig {
  PtyRig() : model(1, TestIdentity()), server({&model}) {
    server.Start();
    state.RegisterCount = 1;
    state.CurrentIndex = 1;
    state.CurrentAddress = 1;
    KAP& r = state.Registers[1];
    r.KANo = 1;
    r.ComNo = 1;
    r.Device = server.DevicePath();
    r.Dalas = true;
  }

  // Runs one probe exchange; returns the result and the time it took in ms.
  std::pair<uint8_t, int64_t> Probe(std::string* frame) {
    *frame = RequestHead(1) + "1000";
    const int64_t t = clock->NowMs();
    const uint8_t result = Transact(ctx, *frame);
    return {result, clock->NowMs() - t};
  }

  RegisterModel model;
  PtyRegisterServer server;
  State state;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::unique_ptr<Clock> clock = NewSystemClock(*stop);
  std::unique_ptr<SerialPorts> ports = NewSystemSerialPorts(*stop);
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  CountingBeeper beeper;
  Context ctx{state, *clock, *ports, *files, beeper, *stop, nullptr};
};

const std::string kReply = "AA55011008" "1112131415161718";

std::string WithSum(const std::string& text) { return WithChecksumHex(text); }

TEST(LinkTransactPty, OneGoodExchange) {
  PtyRig rig;
  std::string frame;
  const auto [result, ms] = rig.Probe(&frame);
  EXPECT_EQ(result, kTransactOk);
  EXPECT_EQ(frame, WithSum(kReply));
  EXPECT_GE(ms, 160);
  EXPECT_LT(ms, 1160);  // well before the hunt would give up
  ASSERT_EQ(rig.server.Journal().size(), 1u);
  EXPECT_EQ(rig.server.Journal()[0].hex, WithSum("AA55011000"));
}

TEST(LinkTransactPty, PacedReplyStarting500MsAfterTheSleep) {
  PtyRig rig;
  rig.server.WithModel(0, [](RegisterModel& m) {
    m.faults().Add(FaultRule::Always().Do(Fault::Delay(160 + 500)));
    m.faults().Add(FaultRule::Always().Do(Fault::Pacing()));
  });
  std::string frame;
  const auto [result, ms] = rig.Probe(&frame);
  EXPECT_EQ(result, kTransactOk);
  EXPECT_EQ(frame, WithSum(kReply));
  EXPECT_GE(ms, 160 + 500 + 13);  // 14 bytes a millisecond apart
  EXPECT_LT(ms, 3000);
}

TEST(LinkTransactPty, SilentRegister) {
  PtyRig rig;
  rig.server.WithModel(0, [](RegisterModel& m) { m.faults().Add(FaultRule::Always().Do(Fault::Silent())); });
  std::string frame = "x";
  const auto [result, ms] = rig.Probe(&frame);
  EXPECT_EQ(result, kTransactNoReply);
  EXPECT_EQ(frame, "");
  EXPECT_GE(ms, 1161);  // the sleep and more than 1000 ms of hunting
  EXPECT_LT(ms, 3000);  // loose: other tests run beside this one
}

}  // namespace
}  // namespace kestovar
