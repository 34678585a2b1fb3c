// Pseudo-terminals on POSIX: posix_openpt for the master, a slave descriptor kept open by the
// server itself, ppoll for every wait.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/pty.h"
#include "platform/stop.h"

namespace kestovar {

namespace {

// Carries bytes between a simulated register and the programs that open the slave. OpenPty
// prepares both sides and hands them to a PosixPty, which closes them at its end. The master is
// non-blocking, so read and write return at once and the waiting is done in ppoll, against a
// deadline from MonoMs. A server typically calls WaitReadable, then Read, then Write. The link
// functions work on paths alone: RemoveDeviceLink needs the same target that MakeDeviceLink was
// given.
std::string Reason(int err) { return std::strerror(err); }

// Monotonic, so setting the machine's clock neither stretches nor shortens a wait.
int64_t MonoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1500 ms becomes 1 s and 500,000,000 ns. ms must not be negative, as ppoll refuses a negative
// time; both callers see to that.
timespec Span(int64_t ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return ts;
}

class PosixPty : public Pty {
 public:
  PosixPty(int master, int slave, std::string path)
      : master_(master), slave_(slave), path_(std::move(path)) {}
  ~PosixPty() override {
    close(slave_);
    close(master_);
  }

  const std::string& SlavePath() const override { return path_; }

  size_t Read(uint8_t* buf, size_t cap) override {
    for (;;) {
      const ssize_t n = read(master_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      throw PtyError(path_ + ": cannot read: " + Reason(errno));
    }
  }

  size_t Write(const uint8_t* data, size_t n, int64_t timeout_ms) override {
    // One deadline for the whole call: with 100 ms given, a first wait of 70 leaves 30 for the
    // next. With 0, what fits at once is still written.
    const int64_t deadline = MonoMs() + timeout_ms;
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(master_, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        throw PtyError(path_ + ": cannot write: " + Reason(errno));
      }
      const int64_t left = deadline - MonoMs();
      if (left <= 0) break;  // the line is full and nobody reads: the rest is lost
      pollfd p{master_, POLLOUT, 0};
      const timespec ts = Span(left);
      // The result needs no look beyond errors: after room, a timeout or a signal, the loop tries
      // the write again and then checks the time left.
      if (ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) {
        throw PtyError(path_ + ": cannot wait: " + Reason(errno));
      }
    }
    return done;
  }

  PtyWait WaitReadable(int64_t timeout_ms, const StopSignal* stop) override {
    // Asked once, so the answer holds for the whole wait.
    const bool watch_stop = stop != nullptr && !stop->Deferred();
    // A negative timeout counts as 0, which still polls once.
    const int64_t deadline = MonoMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
      if (watch_stop && stop->Requested()) return PtyWait::kStopped;
      pollfd fds[2] = {{master_, POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t count = 1;
      // Without a handle only the master is polled, and a stop is noticed when the loop comes
      // round.
      if (watch_stop && stop->WaitHandle() >= 0) {
        fds[1].fd = static_cast<int>(stop->WaitHandle());
        count = 2;
      }
      const int64_t left = deadline - MonoMs();
      const timespec ts = Span(left > 0 ? left : 0);
      const int r = ppoll(fds, count, &ts, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw PtyError(path_ + ": cannot wait: " + Reason(errno));
      }
      // Looked at before the master, so a stop wins when both are ready.
      if (count == 2 && fds[1].revents != 0) return PtyWait::kStopped;
      // An error or hang-up on the master counts as readable too, so that the following Read
      // reports it.
      if (fds[0].revents != 0) return PtyWait::kReadable;
      if (MonoMs() >= deadline) return PtyWait::kTimeout;
    }
  }

  void ClearExclusive() override {
    // Exclusive use refuses new opens, not descriptors already open, so the slave kept here can
    // still clear it.
    if (ioctl(slave_, TIOCNXCL) != 0) {
      throw PtyError(path_ + ": cannot clear exclusive use: " + Reason(errno));
    }
  }

 private:
  int master_;
  int slave_;
  std::string path_;
};

}  // namespace

std::unique_ptr<Pty> OpenPty() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw PtyError("cannot open a pseudo-terminal: " + Reason(errno));
  char name[128];
  // The slave can be opened only after grantpt and unlockpt, so their order before the open below
  // matters.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    const int err = errno;
    close(master);
    throw PtyError("cannot set up a pseudo-terminal: " + Reason(err));
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int err = errno;
    close(master);
    throw PtyError(std::string(name) + ": cannot open: " + Reason(err));
  }
  termios t{};
  const int flags = fcntl(master, F_GETFL);
  // The comma expression edits the settings just read before applying them. Without raw mode the
  // terminal would echo the master's bytes back to it and translate line ends. Only the master
  // becomes non-blocking; programs choose for their own descriptors.
  if (tcgetattr(slave, &t) != 0 || (cfmakeraw(&t), tcsetattr(slave, TCSANOW, &t)) != 0 ||
      flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    close(slave);
    close(master);
    throw PtyError(std::string(name) + ": cannot set raw mode: " + Reason(err));
  }
  return std::make_unique<PosixPty>(master, slave, name);
}

void MakeDeviceLink(const std::string& link_path, const std::string& target) {
  struct stat st{};
  // lstat sees the link itself, so one left dangling by an ended run is found and replaced.
  if (lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      throw PtyError(link_path + ": exists and is not a symbolic link");
    }
    // ENOENT means somebody else removed it in between, which is just as good.
    if (unlink(link_path.c_str()) != 0 && errno != ENOENT) {
      throw PtyError(link_path + ": cannot replace: " + Reason(errno));
    }
  }
  // symlink never overwrites, so a name that reappeared since the unlink ends in PtyError.
  if (symlink(target.c_str(), link_path.c_str()) != 0) {
    throw PtyError(link_path + ": cannot link to " + target + ": " + Reason(errno));
  }
}

void RemoveDeviceLink(const std::string& link_path, const std::string& target) {
  char buf[4096];
  const ssize_t n = readlink(link_path.c_str(), buf, sizeof buf);
  // readlink also fails on anything that is not a symbolic link, so a regular file at this path
  // stays.
  if (n < 0 || std::string(buf, static_cast<size_t>(n)) != target) return;
  unlink(link_path.c_str());
}

}  // namespace kestovar
