// Serial ports on POSIX: a tty opened non-blocking and exclusive, raw 9600 8N1 without flow
// control, DTR and RTS off. Waits are ppoll on the port and the stop descriptor.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "config/errors.h"
#include "platform/serial.h"
#include "platform/stop.h"

namespace kestovar {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kWriteMsPerByte = 100;
constexpr int64_t kWriteMsExtra = 1000;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// now + ms in nanoseconds, saturating instead of overflowing.
int64_t DeadlineAfterMs(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t now = MonotonicNs();
  if (ms <= 0) return now;
  if (ms >= (kMax - now) / kNsPerMs) return kMax;
  return now + ms * kNsPerMs;
}

timespec ToTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
}

// Modem-control and drain requests that a device without modem lines (a pty) refuses.
bool IsRefusal(int err) {
  return err == ENOTTY || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS ||
         err == 515 /* ENOIOCTLCMD, should it leak out of a driver */;
}

std::string Reason(int err) { return std::system_category().message(err); }

// A user's or group's name, else its number.
std::string UserName(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(4096);
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return gr.gr_name;
  return std::to_string(gid);
}

// "-rw-r-----" as ls shows a mode.
std::string ModeText(mode_t mode) {
  std::string out = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
  const char* const kBits = "rwxrwxrwx";
  for (int k = 0; k < 9; ++k) out.push_back((mode & (0400 >> k)) != 0 ? kBits[k] : '-');
  return out;
}

// What an operator needs to mend a refused open: who the driver runs as, and who may open the
// device.
std::string AccessHint(const std::string& device) {
  std::string out = "the driver runs as user " + UserName(geteuid()) + ", groups " + GroupName(getegid());
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    for (int k = 0; k < got; ++k) {
      if (groups[static_cast<size_t>(k)] != getegid()) out += ", " + GroupName(groups[static_cast<size_t>(k)]);
    }
  }
  struct stat st {};
  if (stat(device.c_str(), &st) == 0) {
    out += "; " + device + " is " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " " +
           ModeText(st.st_mode);
  }
  return out;
}

class PosixSerialPort : public SerialPort {
 public:
  PosixSerialPort(std::string label, StopSignal& stop) : label_(std::move(label)), stop_(stop) {}

  ~PosixSerialPort() override {
    if (fd_ < 0) return;
    // On a pty whose other side stays open the exclusive flag outlives the close.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
  }

  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  // PortOpenError when the device cannot be opened or set up: nothing was sent yet.
  void Open(const std::string& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      const bool denied = err == EACCES || err == EPERM;
      throw PortOpenError(label_ + ": cannot open: " + Reason(err) +
                              (denied ? " (" + AccessHint(device) + ")" : std::string()),
                          Reason(err));
    }
    try {
      if (ioctl(fd_, TIOCEXCL) != 0) Fail("cannot open exclusively", errno);
      Configure();
      const int lines = TIOCM_DTR | TIOCM_RTS;
      if (ioctl(fd_, TIOCMBIC, &lines) != 0 && !IsRefusal(errno)) {
        Fail("cannot clear DTR and RTS", errno);
      }
    } catch (const SerialError& e) {
      throw PortOpenError(e.what(), open_reason_);
    }
  }

  void Purge() override {
    if (tcflush(fd_, TCIOFLUSH) != 0) Fail("cannot purge", errno);
  }

  void Write(const uint8_t* data, size_t n) override {
    const int64_t budget_ms =
        n > static_cast<size_t>(std::numeric_limits<int32_t>::max())
            ? std::numeric_limits<int64_t>::max()
            : static_cast<int64_t>(n) * kWriteMsPerByte + kWriteMsExtra;
    const int64_t deadline = DeadlineAfterMs(budget_ms);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(fd_, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Fail("cannot write", errno);
      // The output buffer is full: wait for room, within the write's time.
      for (;;) {
        const int64_t left = deadline - MonotonicNs();
        if (left <= 0) FailText("write timed out");
        const timespec ts = ToTimespec(left);
        pollfd pfd{fd_, POLLOUT, 0};
        const int r = ppoll(&pfd, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) Fail("cannot write", errno);
        if (r == 0) continue;  // the loop's check of the time left ends it
        if (pfd.revents & POLLOUT) break;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
          FailText("cannot write: the device hung up");
        }
      }
    }
    while (tcdrain(fd_) != 0) {
      if (errno == EINTR) continue;
      if (IsRefusal(errno)) break;
      Fail("cannot drain", errno);
    }
  }

  size_t Read(uint8_t* buf, size_t cap) override {
    if (cap == 0) return 0;
    for (;;) {
      const ssize_t r = read(fd_, buf, cap);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      Fail("cannot read", errno);
    }
  }

  bool WaitReadable(int64_t timeout_ms) override {
    const int64_t deadline = DeadlineAfterMs(timeout_ms);
    for (;;) {
      if (stop_.Requested()) return false;
      const int64_t left = deadline - MonotonicNs();
      const timespec ts = ToTimespec(left > 0 ? left : 0);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {static_cast<int>(stop_.WaitHandle()), POLLIN, 0}};
      const nfds_t count = (!stop_.Deferred() && fds[1].fd >= 0) ? 2 : 1;
      const int r = ppoll(fds, count, &ts, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("cannot wait", errno);
      }
      const short got = fds[0].revents;
      // A hung-up tty stays readable but reads return nothing (a pty has thrown its input away
      // by then): report it instead of letting the caller wait and read in a loop.
      if (got & (POLLERR | POLLHUP | POLLNVAL)) FailText("cannot read: the device hung up");
      if (got & POLLIN) return true;
      // The stop descriptor is never drained: once readable, it stays so.
      if (count == 2 && fds[1].revents != 0) return false;
      if (left <= 0) return false;
    }
  }

 private:
  void Configure() {
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) Fail("cannot configure", errno);
    cfmakeraw(&tio);
    if (cfsetispeed(&tio, B9600) != 0 || cfsetospeed(&tio, B9600) != 0) {
      Fail("cannot configure", errno);
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) Fail("cannot configure", errno);
  }

  [[noreturn]] void Fail(const char* what, int err) {
    open_reason_ = Reason(err);
    throw SerialError(label_ + ": " + what + ": " + open_reason_);
  }
  [[noreturn]] void FailText(const char* what) const { throw SerialError(label_ + ": " + what); }

  const std::string label_;
  StopSignal& stop_;
  int fd_ = -1;
  std::string open_reason_;  // the OS's reason of the last failure, for PortOpenError
};

class PosixSerialPorts : public SerialPorts {
 public:
  explicit PosixSerialPorts(StopSignal& stop) : stop_(stop) {}

  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override {
    std::string label;
    const std::string device = DeviceToOpen(port_spec, &label);
    auto port = std::make_unique<PosixSerialPort>(label, stop_);
    port->Open(device);
    return port;
  }

 private:
  StopSignal& stop_;
};

}  // namespace

std::string DevicePath(const PortSpec& port_spec) {
  if (!port_spec.Device.empty()) return port_spec.Device;
  if (port_spec.ComNo == 0) return "";
  return "/dev/ttyS" + std::to_string(port_spec.ComNo - 1);
}

std::string LineKey(const PortSpec& port_spec) {
  const std::string device = DevicePath(port_spec);
  if (device.empty()) return port_spec.Name();
  // /dev/serial/by-id/... and the /dev/ttyUSB0 it points to are one line.
  char resolved[PATH_MAX];
  if (realpath(device.c_str(), resolved) != nullptr) return resolved;
  return device;
}

std::unique_ptr<SerialPorts> NewSystemSerialPorts(StopSignal& stop) {
  return std::make_unique<PosixSerialPorts>(stop);
}

}  // namespace kestovar
