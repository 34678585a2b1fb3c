// The POSIX serial port over a pseudo-terminal: settings, exclusivity, bytes both ways, waits,
// stop, hang-up and the error messages.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/errors.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

// The register's side of the line: the master of a pseudo-terminal.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened until the master has granted and unlocked it, so both happen
    // before its name is handed out.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("cannot create a pty");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
    slave_ = name;
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }

  // Setting -1 makes a second call harmless: a test may hang up early, and the destructor then
  // does not close a descriptor number that may have been reused.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  void Send(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    // write may take fewer bytes than offered, so the rest is sent from where it stopped.
    while (done < bytes.size()) {
      const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
      if (w < 0) throw std::runtime_error("write to the pty master failed");
      done += static_cast<size_t>(w);
    }
  }

  // What arrives at the master until n bytes have come or timeout_ms has passed.
  std::vector<uint8_t> Receive(size_t n, int timeout_ms) const {
    // One read takes up to 512 bytes, so the result can be longer than n; that is how surplus
    // bytes show up.
    std::vector<uint8_t> got;
    const int64_t deadline = SteadyMs() + timeout_ms;
    while (got.size() < n) {
      const int64_t left = deadline - SteadyMs();
      if (left <= 0) break;
      pollfd fd{master_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the deadline check, which alone decides
      // when to give up.
      if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[512];
      const ssize_t r = read(master_, buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// The full range includes bytes a terminal treats specially, such as 0x03 (interrupt), 0x0D
// (carriage return) and 0x11 and 0x13 (flow control), so a setting left on would swallow or change
// some.
std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// Whether the slave side carries the exclusive flag; -1 when that cannot be told.
int SlaveExclusive(const std::string& slave) {
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? 1 : -1;  // without root the flag refuses this very open
  int excl = -1;
  if (ioctl(fd, TIOCGEXCL, &excl) != 0) excl = -1;
  close(fd);
  return excl;
}

// Each test gets a fresh pseudo-terminal and stop signal, with a port spec whose Device is the
// slave's path. The test plays the register through pty_ and the driver through the port that Open
// returns.
class PlatformSerial : public ::testing::Test {
 protected:
  PlatformSerial() : stop_(NewStopSignal()), ports_(NewSystemSerialPorts(*stop_)) {
    port_spec_.ComNo = 1;
    port_spec_.Device = pty_.slave();
  }

  std::unique_ptr<SerialPort> Open() { return ports_->Open(port_spec_); }

  // Reads until n bytes have come or timeout_ms has passed, waiting on the port in between.
  std::vector<uint8_t> ReadFromPort(SerialPort& port, size_t n, int64_t timeout_ms) {
    // A false wait ends the loop early with what has come so far, be it for a timeout or a stop.
    // Asking for one byte more than expected therefore proves that nothing extra arrives.
    std::vector<uint8_t> got;
    const int64_t deadline = SteadyMs() + timeout_ms;
    while (got.size() < n) {
      const int64_t left = deadline - SteadyMs();
      if (left <= 0 || !port.WaitReadable(left)) break;
      uint8_t buf[512];
      const size_t r = port.Read(buf, sizeof buf);
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  // The prefix that error messages must carry, for example COM1 (/dev/pts/5).
  std::string Label() const { return "COM1 (" + pty_.slave() + ")"; }

  Pty pty_;
  // Declared before ports_, which is built from *stop_. Members are destroyed in reverse, so the
  // signal outlives the ports that refer to it.
  std::unique_ptr<StopSignal> stop_;
  std::unique_ptr<SerialPorts> ports_;
  PortSpec port_spec_;
};

TEST_F(PlatformSerial, OpensRaw9600ExclusiveAndReleasesOnClose) {
  // Start from settings that are wrong in every way the port must fix.
  termios bad{};
  ASSERT_EQ(tcgetattr(pty_.master(), &bad), 0);
  bad.c_cflag |= CRTSCTS | CSTOPB | HUPCL;
  bad.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  bad.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP;
  bad.c_lflag |= ICANON | ECHO | ISIG;
  bad.c_oflag |= OPOST | ONLCR;
  // With VMIN at 1 a blocking read would wait for a byte; the port must set it to 0.
  bad.c_cc[VMIN] = 1;
  cfsetispeed(&bad, B1200);
  cfsetospeed(&bad, B1200);
  ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &bad), 0);

  {
    auto port = Open();
    termios tio{};
    // On a pty the master reports the slave's settings.
    ASSERT_EQ(tcgetattr(pty_.master(), &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // VMIN and VTIME both 0 make a read return at once with whatever is there, even nothing, so
    // the waiting is left to WaitReadable.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(SlaveExclusive(pty_.slave()), 1);
  }
  // The master stays open, so the tty outlives the close: the flag must have been cleared.
  EXPECT_EQ(SlaveExclusive(pty_.slave()), 0);
  // The returned port is a temporary and closes again at the end of this statement.
  EXPECT_NO_THROW(Open());
}

TEST_F(PlatformSerial, SecondOpenIsRefusedWhileOpen) {
  // Root with CAP_SYS_ADMIN passes over the exclusive flag, so the second copy runs in a child
  // that has given that capability up, as a second copy of the driver without it would.
  const auto second_open = [&] {
    // The capability is dropped in the child only, so the test process keeps its rights for the
    // tests that follow.
    if (!testing::DropEffectiveCapability(CAP_SYS_ADMIN)) return testing::kChildCannotDrop;
    try {
      Open();
      return 1;
    } catch (const SerialError& e) {
      return std::string(e.what()) == Label() + ": cannot open: Device or resource busy" ? 0 : 2;
    }
  };
  {
    // Held by the parent while the child tries. The exclusive flag belongs to the terminal, not to
    // a process, so it refuses the child too.
    auto port = Open();
    const int code = testing::RunInChild(second_open);
    if (code == testing::kChildCannotDrop) GTEST_SKIP() << "cannot drop CAP_SYS_ADMIN here";
    EXPECT_EQ(code, 0) << "1: opened although held; 2: another message";
  }
  const auto open_again = [&] {
    if (!testing::DropEffectiveCapability(CAP_SYS_ADMIN)) return testing::kChildCannotDrop;
    Open();
    return 0;
  };
  // The scope above has closed the parent's port by now, so only a flag left behind could refuse
  // this open.
  EXPECT_EQ(testing::RunInChild(open_again), 0) << "cannot be opened again after the close";
}

TEST_F(PlatformSerial, BytesPassUnchangedBothWays) {
  auto port = Open();
  const std::vector<uint8_t> all = AllByteValues();

  port->Write(all.data(), all.size());
  // 257 bytes are asked for, so the call waits out its 100 ms. Output processing that turned 0x0A
  // into 0x0D 0x0A would give one byte too many.
  EXPECT_EQ(pty_.Receive(all.size() + 1, 100), all) << "nothing more must arrive either";

  pty_.Send(all);
  EXPECT_EQ(ReadFromPort(*port, all.size() + 1, 100), all);
}

TEST_F(PlatformSerial, ReadReturnsNothingWhenNothingArrived) {
  auto port = Open();
  uint8_t buf[16];
  EXPECT_EQ(port->Read(buf, sizeof buf), 0u);
}

TEST_F(PlatformSerial, PurgeDiscardsWhatArrived) {
  auto port = Open();
  pty_.Send({0xAA, 0x55, 0x01});
  // The wait makes sure the bytes have reached the port; a purge that ran before them would
  // discard nothing and the checks below would fail.
  ASSERT_TRUE(port->WaitReadable(500));
  port->Purge();
  EXPECT_FALSE(port->WaitReadable(50));
  uint8_t buf[16];
  EXPECT_EQ(port->Read(buf, sizeof buf), 0u);
}

TEST_F(PlatformSerial, WaitReadableWakesWhenBytesArrive) {
  auto port = Open();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty_.Send({0xAA});
  });
  const int64_t t0 = SteadyMs();
  const bool readable = port->WaitReadable(5000);
  const int64_t waited = SteadyMs() - t0;
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  sender.join();
  EXPECT_TRUE(readable);
  // The sender's 100 ms may begin before t0 is taken, hence 90. The upper bound, far below the
  // 5000 ms timeout, shows that the byte ended the wait.
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 1000);
  uint8_t byte = 0;
  EXPECT_EQ(port->Read(&byte, 1), 1u);
  EXPECT_EQ(byte, 0xAA);
}

TEST_F(PlatformSerial, WaitReadableTimesOutWhenNothingComes) {
  auto port = Open();
  // Zero asks only whether bytes are there now; 150 must really be waited out.
  for (int64_t timeout : {0, 150}) {
    const int64_t t0 = SteadyMs();
    EXPECT_FALSE(port->WaitReadable(timeout));
    const int64_t waited = SteadyMs() - t0;
    EXPECT_GE(waited, timeout - 1) << timeout;  // the two clocks round their milliseconds apart
    EXPECT_LT(waited, timeout + 500) << timeout;
  }
}

TEST_F(PlatformSerial, StopCutsLongWait) {
  auto port = Open();
  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_->Request();
  });
  const int64_t t0 = SteadyMs();
  // A stop returns false just as a timeout does, so only the elapsed time tells them apart.
  EXPECT_FALSE(port->WaitReadable(60'000));
  const int64_t waited = SteadyMs() - t0;
  requester.join();
  EXPECT_GE(waited, 40);
  EXPECT_LT(waited, 500);
  const int64_t t1 = SteadyMs();
  // The request stays set after the first wait, so a later wait returns at once instead of
  // sleeping for its minute.
  EXPECT_FALSE(port->WaitReadable(60'000));
  EXPECT_LT(SteadyMs() - t1, 100);
}

TEST_F(PlatformSerial, DeferredStopLeavesWaitsAlone) {
  auto port = Open();
  // While this object lives, a request must not cut waits short. It is created before the request
  // so that the wait below is already covered.
  StopDeferral deferral(*stop_);
  stop_->Request();
  const int64_t t0 = SteadyMs();
  EXPECT_FALSE(port->WaitReadable(100));
  // The whole 100 ms must pass despite the request; one millisecond is allowed for rounding.
  EXPECT_GE(SteadyMs() - t0, 99);
  pty_.Send({0x42});
  // Deferring the stop must not keep arriving bytes from waking the wait.
  EXPECT_TRUE(port->WaitReadable(500));
}

TEST_F(PlatformSerial, HangUpIsAnErrorNotASpin) {
  auto port = Open();
  // Closing the master hangs up the slave. That state lasts and poll reports it at once each time,
  // so a wait that merely retried would loop until its timeout.
  pty_.CloseMaster();
  const int64_t t0 = SteadyMs();
  try {
    port->WaitReadable(60'000);
    ADD_FAILURE() << "no error after the other side hung up";
  } catch (const SerialError& e) {
    EXPECT_EQ(std::string(e.what()), Label() + ": cannot read: the device hung up");
  }
  EXPECT_LT(SteadyMs() - t0, 500);
}

TEST(PlatformSerialOpen, FailuresNameThePortDeviceAndReason) {
  // Each case fails at a different step: the path is missing, neither number nor device is given,
  // a folder is opened as a port, and /dev/null opens but does not know the terminal request for
  // exclusive use.
  const struct {
    PortSpec port_spec;
    std::string message;
  } cases[] = {
      {{7, "/dev/kestovar-no-such-tty"},
       "COM7 (/dev/kestovar-no-such-tty): cannot open: No such file or directory"},
      {{0, ""}, "COM0: no device for this port (set Device=)"},
      {{3, "/tmp"}, "COM3 (/tmp): cannot open: Is a directory"},
      {{2, "/dev/null"},
       "COM2 (/dev/null): cannot open exclusively: Inappropriate ioctl for device"},
  };
  auto stop = NewStopSignal();
  auto ports = NewSystemSerialPorts(*stop);
  for (const auto& c : cases) {
    try {
      ports->Open(c.port_spec);
      ADD_FAILURE() << "opened " << c.port_spec.Name();
    } catch (const SerialError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PlatformSerialOpen, DevicePathFromSpec) {
  // Port numbers start at 1 and ttyS numbers at 0, so COM3 is /dev/ttyS2. A given Device wins over
  // the number, even over 0; with neither, the path is empty, the case for which Open reports that
  // no device is set.
  const struct {
    PortSpec port_spec;
    std::string path;
  } cases[] = {
      {{1, ""}, "/dev/ttyS0"},
      {{3, ""}, "/dev/ttyS2"},
      {{255, ""}, "/dev/ttyS254"},
      {{3, "/dev/ttyUSB0"}, "/dev/ttyUSB0"},
      {{0, "/dev/ttyACM1"}, "/dev/ttyACM1"},
      {{0, ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePath(c.port_spec), c.path) << c.port_spec.Name();
}

}  // namespace
}  // namespace kestovar
