// The pty server in real time, through the system's serial ports as the driver uses them.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/codes.h"
#include "platform/clock.h"
#include "platform/pty.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "pty_server.h"
#include "register_model.h"
#include "sim_frames.h"
#include "sim_scratch.h"

namespace kestovar {
namespace {

using namespace simtest;

// Runs PtyRegisterServer in front of one RegisterModel and talks to it through the system's serial
// ports. The fixture starts the server on a link in a scratch folder, and Exchange opens the port
// anew for each request and returns the reply as hex. Closed receipts are checked both in the
// server's tape and in closed, which a callback fills under mu. The last test needs no server and
// works on device links alone.
const std::string kProbeReply = "AA550110080102030405060708C3";

class SimPtyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      server = std::make_unique<PtyRegisterServer>(std::vector<RegisterModel*>{&model},
                                                   scratch / "ka1");
    } catch (const PtyError& e) {
      // GTEST_SKIP returns from SetUp and the test body is not run, so the server pointer left
      // null here is not used.
      GTEST_SKIP() << e.what();
    }
    // Set before Start so that no receipt can close unseen. The lock is needed because the test
    // body reads closed while the server is still running.
    server->OnReceipt([this](size_t m, const TapeReceipt& r) {
      std::lock_guard<std::mutex> lock(mu);
      closed.emplace_back(m, r);
    });
    server->Start();
  }

  // One exchange as the driver makes it: open, purge, write, collect `reply_bytes`, close.
  // Returns the reply's hex and sets *waited_ms to the time from the write to the last byte.
  std::string Exchange(const Bytes& request, size_t reply_bytes, int64_t* waited_ms = nullptr) {
    auto port = ports->Open(PortSpec{1, server->DevicePath()});
    port->Purge();
    port->Write(request.data(), request.size());
    const int64_t t0 = clock->NowMs();
    const int64_t end = t0 + 2000;
    Bytes got;
    // One read may bring only part of the reply. After 2 s the partial hex is returned, so the
    // caller's comparison shows what did come.
    while (got.size() < reply_bytes && clock->NowMs() < end) {
      if (!port->WaitReadable(end - clock->NowMs())) break;
      uint8_t buf[64];
      const size_t n = port->Read(buf, sizeof buf);
      got.insert(got.end(), buf, buf + n);
    }
    if (waited_ms != nullptr) *waited_ms = clock->NowMs() - t0;
    return BytesToHex(got);
  }

  // Members are destroyed in reverse order, so the server goes before the model it points to and
  // the folder that holds its link.
  ScratchDir scratch;
  RegisterModel model{1, Ident(1)};
  std::unique_ptr<PtyRegisterServer> server;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  std::unique_ptr<SerialPorts> ports = NewSystemSerialPorts(*stop);
  std::unique_ptr<Clock> clock = NewSystemClock(*stop);
  std::mutex mu;
  std::vector<std::pair<size_t, TapeReceipt>> closed;
};

TEST_F(SimPtyServer, AnswersOnTheLinkAndReportsClosedReceipts) {
  const std::string link = scratch / "ka1";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), server->SlavePath());

  // The last byte brings the sum after AA 55 to a multiple of 256: 01+10+08+24 (the data 01..08) =
  // 3D, and 3D+C3 = 100.
  EXPECT_EQ(Exchange(Request("AA55011000"), 14), kProbeReply);
  EXPECT_EQ(Exchange(Keys(1, {DigitKey('1'), DigitKey('2'), KEY_POINT, DigitKey('3'),
                              DigitKey('4'), KEY_AMOUNT}), 8),
            kAck1);
  EXPECT_EQ(server->OpenSum(), 1234u);
  EXPECT_EQ(Exchange(Keys(1, {KEY_CLOSE}), 8), kAck1);

  ASSERT_TRUE(WaitFor([&] { return server->Tape().size() == 1; }, 1000));
  EXPECT_EQ(server->Tape()[0].total, 1234u);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].first, 0u);
    EXPECT_EQ(closed[0].second.total, 1234u);
  }
  const auto journal = server->Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].hex, "AA55011000EF");

  server->Stop();
  // symlink_status looks at the link itself; exists(link) would follow it and report false for a
  // dangling link too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)))
      << "the link goes with the server";
  EXPECT_EQ(server->Failure(), "");
}

TEST_F(SimPtyServer, GarbageAndAStaleHalfFrameAreDropped) {
  // Noise before a request in the same write.
  Bytes noisy = {0x00, 0x13, 0xAA, 0x01};
  const Bytes probe = Request("AA55011000");
  noisy.insert(noisy.end(), probe.begin(), probe.end());
  EXPECT_EQ(Exchange(noisy, 14), kProbeReply);

  // A writer that gave up half-way: its bytes must not swallow the next request.
  {
    auto port = ports->Open(PortSpec{1, server->DevicePath()});
    // The header announces 07 data bytes and none follow. Were it kept, the 6-byte probe would be
    // taken as part of the 8 bytes still due (data and checksum) and get no reply.
    const Bytes half = {0xAA, 0x55, 0x01, 0x2D, 0x07};
    port->Write(half.data(), half.size());
  }
  clock->SleepUntil(clock->NowMs() + 400);
  EXPECT_EQ(Exchange(probe, 14), kProbeReply);
}

TEST_F(SimPtyServer, DelayedAndPacedRepliesComeNoSooner) {
  server->WithModel(0, [](RegisterModel& m) {
    m.faults().Add(FaultRule::OnCommand(CMD_PROBE).Times(1).Do(Fault::Delay(200)));
    m.faults().Add(FaultRule::OnCommand(CMD_SUM).Do(Fault::Pacing()));
  });
  int64_t waited = 0;
  EXPECT_EQ(Exchange(Request("AA55011000"), 14, &waited), kProbeReply);
  EXPECT_GE(waited, 200);
  EXPECT_EQ(Exchange(Request("AA55012C00"), 24, &waited), "AA55012C12" + std::string(36, '0') +
                                                              "C1");
  EXPECT_GE(waited, 23) << "24 bytes a millisecond apart";
}

TEST(SimDeviceLink, ReplacesALinkButNeverAFile) {
  ScratchDir scratch;
  const std::string path = scratch / "dev";
  std::ofstream(path) << "keep";
  EXPECT_THROW(MakeDeviceLink(path, "/dev/null"), PtyError);
  EXPECT_EQ(ReadFile(path), "keep");

  const std::string link = scratch / "link";
  MakeDeviceLink(link, "/dev/zero");
  MakeDeviceLink(link, "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "/dev/null");
  // The second argument is the target the caller expects; the link goes only if it still points
  // there.
  RemoveDeviceLink(link, "/dev/zero");
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "a link to something else is left alone";
  RemoveDeviceLink(link, "/dev/null");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
}  // namespace kestovar
