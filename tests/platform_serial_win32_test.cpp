// The Windows serial port through wine: COMn of the wine prefix is linked (dosdevices/comN) to the
// pseudo-terminal of a Linux kestovar-sim that serves address 1 with identity 1112131415161718.
// The CI names the port in KESTOVAR_TEST_COM; without it these tests are skipped. (Wine does not
// make a COM port exclusive, so the no-sharing open is not tested here.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/errors.h"
#include "link/frame.h"
#include "link/transact.h"
#include "model_rig.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "portable_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

// The port the simulator serves, or 0 when none was named.
uint8_t TestComNo() {
  const char* env = std::getenv("KESTOVAR_TEST_COM");
  if (env == nullptr || *env == '\0') return 0;
  return static_cast<uint8_t>(std::atoi(env));
}

#define REQUIRE_SIMULATOR()                                                              \
  if (TestComNo() == 0) GTEST_SKIP() << "KESTOVAR_TEST_COM names no simulated port"

// A probe of address 1 and the reply the simulator gives it.
const std::string kProbe = RequestHead(1) + "1000";
const std::string kReply = "AA55011008" "1112131415161718";

// Collects a whole reply of `want` bytes, waiting at most `budget_ms` in all.
std::string ReadReply(SerialPort& port, size_t want, int64_t budget_ms) {
  Bytes got;
  const int64_t end = SteadyMs() + budget_ms;
  while (got.size() < want) {
    const int64_t left = end - SteadyMs();
    if (left <= 0 || !port.WaitReadable(left)) break;
    uint8_t buf[64];
    const size_t n = port.Read(buf, sizeof buf);
    got.insert(got.end(), buf, buf + n);
  }
  return BytesToHex(got.data(), got.size());
}

TEST(PlatformSerialWin32, DevicePathFromSpec) {
  const struct {
    PortSpec port_spec;
    std::string path;
  } cases[] = {
      {{1, ""}, "\\\\.\\COM1"},
      {{12, ""}, "\\\\.\\COM12"},  // above 9: only the device namespace form reaches it
      {{255, ""}, "\\\\.\\COM255"},
      {{0, ""}, ""},
      {{3, "\\\\.\\CNCA0"}, "\\\\.\\CNCA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePath(c.port_spec), c.path) << c.port_spec.Name();
}

TEST(PlatformSerialWin32, AMissingPortIsASerialErrorNamingIt) {
  auto stop = NewStopSignal();
  auto ports = NewSystemSerialPorts(*stop);
  try {
    ports->Open(PortSpec{250, ""});
    FAIL() << "COM250 opened";
  } catch (const SerialError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("COM250 (\\\\.\\COM250): cannot open: ", 0), 0u) << what;
    // The system's own text follows, not a bare number.
    EXPECT_GT(what.size(), std::string("COM250 (\\\\.\\COM250): cannot open: ").size()) << what;
  }
  EXPECT_THROW(ports->Open(PortSpec{0, ""}), SerialError);
}

TEST(PlatformSerialWin32, AProbeAndItsReply) {
  REQUIRE_SIMULATOR();
  auto stop = NewStopSignal();
  auto ports = NewSystemSerialPorts(*stop);
  auto port = ports->Open(PortSpec{TestComNo(), ""});
  port->Purge();
  const Bytes request = HexToBytes(WithChecksumHex(kProbe));
  port->Write(request.data(), request.size());
  const std::string want = WithChecksumHex(kReply);
  EXPECT_EQ(ReadReply(*port, want.size() / 2, 2000), want);
  // Nothing more comes: a read returns at once with nothing.
  uint8_t buf[8];
  const int64_t t = SteadyMs();
  EXPECT_EQ(port->Read(buf, sizeof buf), 0u);
  EXPECT_LT(SteadyMs() - t, 50);
}

TEST(PlatformSerialWin32, AWaitWithNothingArrivingSleepsItsTime) {
  REQUIRE_SIMULATOR();
  auto stop = NewStopSignal();
  auto ports = NewSystemSerialPorts(*stop);
  auto port = ports->Open(PortSpec{TestComNo(), ""});
  port->Purge();
  const int64_t t = SteadyMs();
  EXPECT_FALSE(port->WaitReadable(300));
  const int64_t waited = SteadyMs() - t;
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 800);
}

TEST(PlatformSerialWin32, AStopEndsAWaitSoon) {
  REQUIRE_SIMULATOR();
  auto stop = NewStopSignal();
  auto ports = NewSystemSerialPorts(*stop);
  auto port = ports->Open(PortSpec{TestComNo(), ""});
  port->Purge();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop->Request();
  });
  const int64_t t = SteadyMs();
  EXPECT_FALSE(port->WaitReadable(5000));
  const int64_t waited = SteadyMs() - t;
  stopper.join();
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 600);
}

TEST(PlatformSerialWin32, TransactOverTheSystemServices) {
  REQUIRE_SIMULATOR();
  State state;
  state.RegisterCount = 1;
  state.CurrentIndex = 1;
  state.CurrentAddress = 1;
  state.Registers[1].KANo = 1;
  state.Registers[1].ComNo = TestComNo();
  state.Registers[1].Dalas = true;
  auto stop = NewStopSignal();
  auto clock = NewSystemClock(*stop);
  auto ports = NewSystemSerialPorts(*stop);
  auto files = NewSystemFileSystem();
  CountingBeeper beeper;
  Context ctx{state, *clock, *ports, *files, beeper, *stop, nullptr};
  std::string frame = kProbe;
  const int64_t t = clock->NowMs();
  EXPECT_EQ(Transact(ctx, frame), kTransactOk);
  const int64_t took = clock->NowMs() - t;
  EXPECT_EQ(frame, WithChecksumHex(kReply));
  EXPECT_GE(took, 160);  // the settle sleep
  EXPECT_LT(took, 1000);
}

}  // namespace
}  // namespace kestovar
