// The service manager's interfaces on POSIX: $JOURNAL_STREAM and the $NOTIFY_SOCKET datagrams.
#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kestovar {
namespace {

// Parses a whole unsigned decimal number.
bool ParseUnsigned(const std::string& text, unsigned long long* value) {
  // The digits are checked first because strtoull alone would skip leading spaces and take a sign,
  // turning "-1" into a huge value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow through errno and leaves it alone on success, so a stale value must
  // be cleared first.
  errno = 0;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class SilentNotifier : public ServiceNotifier {
 public:
  void Send(const std::string&) override {}
  int64_t WatchdogMs() const override { return 0; }
};

class SocketNotifier : public ServiceNotifier {
 public:
  // Takes over `fd`, which the destructor closes; copying is deleted so that it is closed once.
  SocketNotifier(int fd, const sockaddr_un& addr, socklen_t len, int64_t watchdog_ms)
      : fd_(fd), addr_(addr), len_(len), watchdog_ms_(watchdog_ms) {}
  ~SocketNotifier() override { close(fd_); }
  SocketNotifier(const SocketNotifier&) = delete;
  SocketNotifier& operator=(const SocketNotifier&) = delete;

  void Send(const std::string& message) override {
    // MSG_NOSIGNAL: a manager gone away must not end the driver.
    ssize_t n;
    // Only an interrupted send is repeated; other failures end the loop and are dropped.
    do {
      n = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr_), len_);
    } while (n < 0 && errno == EINTR);
  }
  int64_t WatchdogMs() const override { return watchdog_ms_; }

 private:
  int fd_;
  sockaddr_un addr_;
  socklen_t len_;
  int64_t watchdog_ms_;
};

}  // namespace

bool JournalStreamNames(const std::string& journal_stream, int fd) {
  const size_t colon = journal_stream.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long dev = 0, ino = 0;
  // "8:1234" gives device 8 and inode 1234; "8:" is refused because its second part is empty.
  if (!ParseUnsigned(journal_stream.substr(0, colon), &dev) ||
      !ParseUnsigned(journal_stream.substr(colon + 1), &ino)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool StderrIsJournal() { return JournalStreamNames(Env("JOURNAL_STREAM"), STDERR_FILENO); }

std::string ReloadingMessage() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds, the rest cut off: 12 s and 345678901 ns give 12345678.
  const unsigned long long usec =
      static_cast<unsigned long long>(ts.tv_sec) * 1'000'000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

std::unique_ptr<ServiceNotifier> NewServiceNotifier() {
  const std::string path = Env("NOTIFY_SOCKET");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A lone "/" or "@" names no socket, and a path must leave one byte of sun_path for its closing
  // NUL, which the zeroed `addr` supplies.
  if (path.size() < 2 || path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
    return std::make_unique<SilentNotifier>();
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name: no NUL at its end counts
  // The length decides where an abstract name ends: "@abc" counts 4 bytes after the offset, while
  // "/a/b" counts 5 with its NUL. One byte too many would name another abstract socket.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                          (path[0] == '@' ? 0 : 1));

  int64_t watchdog_ms = 0;
  unsigned long long usec = 0, pid = 0;
  const std::string watchdog_pid = Env("WATCHDOG_PID");
  // The variables can be inherited from a parent process; a WATCHDOG_PID that is malformed or
  // another's leaves the watchdog at 0.
  const bool ours = watchdog_pid.empty() ||
                    (ParseUnsigned(watchdog_pid, &pid) &&
                     pid == static_cast<unsigned long long>(getpid()));
  if (ours && ParseUnsigned(Env("WATCHDOG_USEC"), &usec) && usec > 0) {
    // Rounded up: 1500 us become 2 ms, and 1 us becomes 1 ms instead of 0, which would mean no
    // watchdog.
    watchdog_ms = static_cast<int64_t>((usec + 999) / 1000);
  }

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket no ping could be sent, so the silent notifier reports no watchdog either.
  if (fd < 0) return std::make_unique<SilentNotifier>();
  return std::make_unique<SocketNotifier>(fd, addr, len, watchdog_ms);
}

const char* StopServiceCommand() { return "systemctl stop kestovar"; }

}  // namespace kestovar
