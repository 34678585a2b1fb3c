// The in-process ports: opening, arrival times on virtual time, purge, close, a bus of models.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/errors.h"
#include "model_port.h"
#include "ops/codes.h"
#include "platform/stop.h"
#include "register_model.h"
#include "sim_frames.h"
#include "virtual_clock.h"

namespace kestovar {
namespace {

using namespace simtest;

// Same command, different address: only the model at that address should answer.
const Bytes kProbe1 = Request("AA55011000");
const Bytes kProbe2 = Request("AA55021000");

// A single model at address 1 on port 1, with virtual time starting at 0. Tests that need a bus
// attach a second one themselves.
class SimModelPorts : public ::testing::Test {
 protected:
  SimModelPorts() { ports.Attach(1, model); }

  // Makes one Read without waiting first, so the result is what has arrived by now, and "" when
  // nothing has.
  std::string ReadAll(SerialPort& port) {
    uint8_t buf[256];
    const size_t n = port.Read(buf, sizeof buf);
    return BytesToHex(buf, n);
  }

  VirtualClock clock;
  ModelPorts ports{clock};
  RegisterModel model{1, Ident(1)};
};

TEST_F(SimModelPorts, OpenFailsForAMissingRefusedOrBusyPort) {
  // Passes only if Open throws a SerialError with exactly this message; an open that succeeds is
  // reported as a failure too.
  auto expect_error = [&](uint8_t com, const std::string& message) {
    try {
      ports.Open(PortSpec{com, ""});
      ADD_FAILURE() << "COM" << int{com} << " opened";
    } catch (const SerialError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  expect_error(3, "COM3: cannot open: no such port");
  ports.FailOpen(1, true);
  expect_error(1, "COM1: cannot open: access denied");
  // Failed attempts are not counted as opens.
  EXPECT_EQ(ports.opens(), 0u);
  ports.FailOpen(1, false);
  {
    auto port = ports.Open(PortSpec{1, ""});
    EXPECT_TRUE(ports.IsOpen(1));
    expect_error(1, "COM1: cannot open: port is busy");
  }
  EXPECT_FALSE(ports.IsOpen(1));
  // The returned port is a temporary and closes at the end of this statement. Together with the
  // open in the block above that makes two; the busy attempt adds none.
  ports.Open(PortSpec{1, "/dev/ignored"});
  EXPECT_EQ(ports.opens(), 2u);
  EXPECT_EQ(ports.opens(1), 2u);
  EXPECT_EQ(ports.opens(3), 0u);
}

// Written at 1000 with a delay of 300, the reply is due at 1300. The first wait runs out at 1100,
// and the second ends after 200 of its 500 ms.
TEST_F(SimModelPorts, BytesArriveAtTheirTimeAndWaitsAdvanceVirtualTime) {
  model.faults().Add(FaultRule::Always().Do(Fault::Delay(300)));
  auto port = ports.Open(PortSpec{1, ""});
  clock.AdvanceTo(1000);
  port->Write(kProbe1.data(), kProbe1.size());
  EXPECT_EQ(ReadAll(*port), "") << "nothing before its time";

  EXPECT_FALSE(port->WaitReadable(100));
  EXPECT_EQ(clock.NowMs(), 1100) << "a time-out waits the whole time";
  EXPECT_TRUE(port->WaitReadable(500));
  EXPECT_EQ(clock.NowMs(), 1300) << "a wait ends when the first byte arrives";
  EXPECT_EQ(ReadAll(*port), "AA550110080102030405060708C3");
  // With nothing left to read, a wait of 0 returns false without moving the clock.
  EXPECT_TRUE(port->WaitReadable(0) == false && clock.NowMs() == 1300);
}

// The deadline is inclusive: a byte due at 200 satisfies a wait of 200 begun at 0.
TEST_F(SimModelPorts, WaitEndsExactlyAtItsDeadlineWhenTheByteComesThen) {
  model.faults().Add(FaultRule::Always().Do(Fault::Delay(200)));
  auto port = ports.Open(PortSpec{1, ""});
  port->Write(kProbe1.data(), kProbe1.size());
  EXPECT_TRUE(port->WaitReadable(200));
  EXPECT_EQ(clock.NowMs(), 200);
}

// Four of the 14 bytes fit; the other ten stay queued for the next read, in order.
TEST_F(SimModelPorts, ReadHonoursItsCapacity) {
  auto port = ports.Open(PortSpec{1, ""});
  port->Write(kProbe1.data(), kProbe1.size());
  uint8_t buf[4];
  ASSERT_EQ(port->Read(buf, 4), 4u);
  EXPECT_EQ(BytesToHex(buf, 4), "AA550110");
  EXPECT_EQ(ReadAll(*port), "080102030405060708C3");
}

// By 5 ms the bytes AA55011008 have come and are dropped. The nine due at 6 to 14 ms are untouched
// by the purge.
TEST_F(SimModelPorts, PurgeDropsWhatArrivedAndKeepsWhatIsStillComing) {
  model.faults().Add(FaultRule::Always().Do(Fault::Pacing()));
  auto port = ports.Open(PortSpec{1, ""});
  port->Write(kProbe1.data(), kProbe1.size());  // bytes at 1..14 ms
  clock.AdvanceTo(5);
  port->Purge();
  EXPECT_EQ(ReadAll(*port), "");
  clock.AdvanceTo(14);
  EXPECT_EQ(ReadAll(*port), "0102030405060708C3");
}

// What counts is whether a port is open when a byte falls due, not which port sent the request.
// The first reply falls due at 500, between two opens, and is lost. The failed wait then moves the
// clock from 600 to 2600, where the second request is written.
TEST_F(SimModelPorts, LateBytesReachTheNextPortOpenOnTheLineAndAreLostWhileItIsClosed) {
  model.faults().Add(FaultRule::Always().Do(Fault::Delay(500)));
  {
    auto port = ports.Open(PortSpec{1, ""});
    port->Write(kProbe1.data(), kProbe1.size());  // the reply comes at 500
  }
  clock.AdvanceTo(600);
  {
    auto port = ports.Open(PortSpec{1, ""});  // opened after it came: nobody listened
    EXPECT_FALSE(port->WaitReadable(2000));
    EXPECT_EQ(ReadAll(*port), "");
  }
  {
    auto port = ports.Open(PortSpec{1, ""});
    port->Write(kProbe1.data(), kProbe1.size());  // at 2600: the reply comes at 3100
  }
  auto port = ports.Open(PortSpec{1, ""});  // open when it comes: the later port reads it
  EXPECT_TRUE(port->WaitReadable(2000));
  EXPECT_EQ(clock.NowMs(), 3100);
  EXPECT_EQ(ReadAll(*port), "AA550110080102030405060708C3");
}

// The stop at 50 comes before both the reply at 300 and the deadline at 1000, so the wait ends
// there with false.
TEST_F(SimModelPorts, WaitStopsAtAStop) {
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  clock.SetStop(stop.get());
  clock.RequestStopAt(50);
  model.faults().Add(FaultRule::Always().Do(Fault::Delay(300)));
  auto port = ports.Open(PortSpec{1, ""});
  port->Write(kProbe1.data(), kProbe1.size());
  EXPECT_FALSE(port->WaitReadable(1000));
  EXPECT_EQ(clock.NowMs(), 50);
  EXPECT_FALSE(port->WaitReadable(1000)) << "a stop stays";
}

// Both models hear each request on the shared line. The one not addressed records it with for_me
// false and stays silent.
TEST_F(SimModelPorts, ModelsOnABusAnswerTheirOwnAddressAndInterleaveByTime) {
  RegisterModel second{2, Ident(0x21)};
  ports.Attach(1, second);
  auto port = ports.Open(PortSpec{1, ""});
  port->Write(kProbe2.data(), kProbe2.size());
  // 02+10+08+(21+..+28 = 124) = 13E -> 3E -> C2
  EXPECT_EQ(ReadAll(*port), "AA550210082122232425262728C2");
  ASSERT_EQ(model.journal().size(), 1u);
  EXPECT_FALSE(model.journal()[0].for_me);

  model.faults().Add(FaultRule::Always().Do(Fault::Pacing()));
  second.faults().Add(FaultRule::Always().Do(Fault::Pacing()));
  port->Write(kProbe1.data(), kProbe1.size());
  port->Write(kProbe2.data(), kProbe2.size());
  clock.AdvanceTo(2);
  // By 2 ms each model has sent AA (at 1) and 55 (at 2). Sorting by time pairs the equal bytes,
  // with the first request's reply leading each pair.
  EXPECT_EQ(ReadAll(*port), "AAAA5555") << "same times keep the order they were sent in";
}

// The record keeps the whole frame with its checksum, stamped with the time of the write: 01+10 =
// 11 -> EF, 02+10 = 12 -> EE.
TEST_F(SimModelPorts, EveryWriteIsRecorded) {
  auto port = ports.Open(PortSpec{1, ""});
  clock.AdvanceTo(40);
  port->Write(kProbe1.data(), kProbe1.size());
  clock.AdvanceTo(90);
  port->Write(kProbe2.data(), kProbe2.size());
  ASSERT_EQ(ports.sent().size(), 2u);
  EXPECT_EQ(ports.sent()[0].at_ms, 40);
  EXPECT_EQ(ports.sent()[0].com_no, 1);
  EXPECT_EQ(ports.sent()[0].hex, "AA55011000EF");
  EXPECT_EQ(ports.sent()[1].at_ms, 90);
  EXPECT_EQ(ports.sent()[1].hex, "AA55021000EE");
}

}  // namespace
}  // namespace kestovar
