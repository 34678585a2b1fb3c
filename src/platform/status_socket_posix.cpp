// The status socket: a non-blocking AF_UNIX stream socket whose listening end, clients and the
// SIGUSR1 pipe sit in one epoll set. The driver's sleeps poll that set's descriptor; Take() then
// accepts, reads and writes whatever is ready, never waiting.
#include "platform/status_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/mutex.h"

namespace kestovar {
namespace {

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string Reason(int err) { return std::system_category().message(err); }

// The address of a socket at `path`; false when the path does not fit.
bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// One connected client, from its accept until its answer is out or its time is up.
struct Client {
  enum class Phase {
    kReading,    // its line is not whole yet (deadline: from the accept)
    kWaiting,    // its line is whole: the next sleep outside an exchange answers it
    kAnswering,  // AnswerClients is making its answer
    kWriting,    // its answer is partly written (deadline: from the first write)
  };
  Phase phase = Phase::kReading;
  int64_t deadline_ms = 0;
  std::string in;   // its line, without the line end
  std::string out;  // what is left of its answer
};

class SocketStatusRequest : public StatusRequest {
 public:
  SocketStatusRequest(StatusRequest& signal, std::string path, int listen_fd, int epoll_fd,
                      dev_t dev, ino_t ino, int64_t client_ms, size_t line_max)
      : signal_(signal), path_(std::move(path)), listen_(listen_fd), epoll_(epoll_fd), dev_(dev),
        ino_(ino), client_ms_(client_ms), line_max_(line_max) {}

  ~SocketStatusRequest() override {
    MutexLock lock(mu_);
    for (const auto& [fd, client] : clients_) close(fd);
    clients_.clear();
    close(listen_);
    close(epoll_);
    // Only our own socket goes, not one another copy made under the name since.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      unlink(path_.c_str());
    }
  }
  SocketStatusRequest(const SocketStatusRequest&) = delete;
  SocketStatusRequest& operator=(const SocketStatusRequest&) = delete;

  bool Take() override EXCLUDES(mu_) {
    const bool signalled = signal_.Take();
    MutexLock lock(mu_);
    if (signalled) log_asked_ = true;
    Service();
    for (const auto& [fd, client] : clients_) {
      if (client.phase == Client::Phase::kWaiting) return true;
    }
    return log_asked_;
  }

  void Request() override { signal_.Request(); }

  intptr_t WaitHandle() const override { return epoll_; }

  bool TakeLogAsked() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::exchange(log_asked_, false);
  }

  void AnswerClients(const std::function<std::string(std::string_view line)>& answer) override
      EXCLUDES(mu_) {
    // The answers are made without the lock: making one lists the receipt folders.
    std::vector<std::pair<int, std::string>> asked;
    {
      MutexLock lock(mu_);
      for (auto& [fd, client] : clients_) {
        if (client.phase != Client::Phase::kWaiting) continue;
        client.phase = Client::Phase::kAnswering;
        asked.emplace_back(fd, client.in);
      }
    }
    for (auto& [fd, text] : asked) text = answer(text);
    MutexLock lock(mu_);
    for (auto& [fd, text] : asked) {
      auto it = clients_.find(fd);
      if (it == clients_.end()) continue;
      it->second.out = std::move(text);
      it->second.phase = Client::Phase::kWriting;
      it->second.deadline_ms = MonotonicMs() + client_ms_;
      Flush(fd, it->second);
    }
  }

 private:
  // Accepts, reads and writes what is ready, and lets go of clients whose time is up.
  void Service() REQUIRES(mu_) {
    constexpr int kBatch = 32;
    epoll_event events[kBatch];
    // A client accepted in one round may have sent its line already: the next round reads it.
    // Each round drains what it handles, so a few rounds end it (the signal's pipe is the
    // signal's to drain).
    for (int round = 0; round < 8; ++round) {
      const int n = epoll_wait(epoll_, events, kBatch, 0);
      if (n < 0 && errno == EINTR) continue;
      bool handled = false;
      for (int k = 0; k < n; ++k) {
        const int fd = events[k].data.fd;
        if (fd == listen_) {
          Accept();
          handled = true;
        } else if (auto it = clients_.find(fd); it != clients_.end()) {
          Ready(fd, it->second, events[k].events);
          handled = true;
        }
      }
      if (!handled) break;
    }
    const int64_t now = MonotonicMs();
    std::vector<int> late;
    for (const auto& [fd, client] : clients_) {
      const bool timed = client.phase == Client::Phase::kReading || client.phase == Client::Phase::kWriting;
      if (timed && now >= client.deadline_ms) late.push_back(fd);
    }
    for (int fd : late) Drop(fd);
  }

  void Accept() REQUIRES(mu_) {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: none left; anything else is tried again at the next wake
      }
      if (clients_.size() >= kStatusClients) {
        close(fd);  // too many at once: this one is told nothing and may ask again
        continue;
      }
      if (!Watch(fd, EPOLLIN, EPOLL_CTL_ADD)) {
        close(fd);
        continue;
      }
      Client c;
      c.deadline_ms = MonotonicMs() + client_ms_;
      clients_.emplace(fd, std::move(c));
    }
  }

  void Ready(int fd, Client& c, uint32_t events) REQUIRES(mu_) {
    switch (c.phase) {
      case Client::Phase::kWriting:
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
          Drop(fd);
        } else {
          Flush(fd, c);
        }
        return;
      case Client::Phase::kWaiting:
        // Only a hang-up is news while it waits: it gave up.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) Drop(fd);
        return;
      case Client::Phase::kAnswering: return;
      case Client::Phase::kReading: break;
    }
    char buf[256];
    for (;;) {
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        Drop(fd);  // it went away, or its socket failed, before its line was whole
        return;
      }
      const std::string_view part(buf, static_cast<size_t>(got));
      const size_t end = part.find('\n');
      c.in.append(part.substr(0, end));
      if (end == std::string_view::npos && c.in.size() <= line_max_) continue;
      if (c.in.size() > line_max_) c.in.clear();  // answered as an empty line is: refused
      c.phase = Client::Phase::kWaiting;
      // Nothing more is read from it, so what else it sends cannot keep the set readable.
      Watch(fd, 0, EPOLL_CTL_MOD);
      return;
    }
  }

  // Writes what it can of the answer; the client goes once all of it is out.
  void Flush(int fd, Client& c) REQUIRES(mu_) {
    while (!c.out.empty()) {
      const ssize_t sent = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Its buffer is full: the rest once it has room, until its time is up.
        Watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        return;
      }
      if (sent <= 0) break;  // it went away
      c.out.erase(0, static_cast<size_t>(sent));
    }
    Drop(fd);
  }

  bool Watch(int fd, uint32_t events, int op) REQUIRES(mu_) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(epoll_, op, fd, &ev) == 0;
  }

  void Drop(int fd) REQUIRES(mu_) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    clients_.erase(fd);
  }

  StatusRequest& signal_;
  const std::string path_;
  const int listen_;
  const int epoll_;
  const dev_t dev_;
  const ino_t ino_;
  const int64_t client_ms_;
  const size_t line_max_;
  Mutex mu_;
  std::map<int, Client> clients_ GUARDED_BY(mu_);  // by descriptor
  bool log_asked_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::string StatusSocketPath() {
  std::string dir;
  if (const char* own = std::getenv("KESTOVAR_RUNTIME_DIR"); own != nullptr && *own != '\0') {
    dir = own;
  } else if (const char* managed = std::getenv("RUNTIME_DIRECTORY"); managed != nullptr && *managed != '\0') {
    dir = managed;
    dir = dir.substr(0, dir.find(':'));  // one folder per RuntimeDirectory= entry
  } else {
    dir = "/run/kestovar";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/status.socket";
}

std::unique_ptr<StatusRequest> ServeStatusSocket(StatusRequest& signal, const std::string& path,
                                                 int64_t client_ms, size_t line_max,
                                                 std::string* error) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) {
    *error = path + ": the path is too long for a socket";
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot make a socket: " + Reason(errno);
    return nullptr;
  }
  const auto fail = [&](const std::string& what) {
    *error = path + ": " + what + ": " + Reason(errno);
    close(fd);
    return nullptr;
  };
  // A socket an earlier run left (it held the lock we hold now); nothing else is removed.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("cannot make the status socket");
  if (chmod(path.c_str(), 0660) != 0 || lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    unlink(path.c_str());
    errno = err;
    return fail("cannot restrict the status socket");
  }
  if (listen(fd, static_cast<int>(kStatusClients)) != 0) {
    const int err = errno;
    unlink(path.c_str());
    errno = err;
    return fail("cannot listen on the status socket");
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event on_listen{};
  on_listen.events = EPOLLIN;
  on_listen.data.fd = fd;
  epoll_event on_signal{};
  on_signal.events = EPOLLIN;
  on_signal.data.fd = static_cast<int>(signal.WaitHandle());
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &on_listen) != 0 ||
      (on_signal.data.fd >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, on_signal.data.fd, &on_signal) != 0)) {
    const int err = errno;
    if (ep >= 0) close(ep);
    unlink(path.c_str());
    errno = err;
    return fail("cannot wait on the status socket");
  }
  return std::make_unique<SocketStatusRequest>(signal, path, fd, ep, st.st_dev, st.st_ino, client_ms,
                                               line_max);
}

std::optional<std::string> AskStatusSocket(const std::string& path, const std::string& request,
                                           int64_t timeout_ms, std::string* error) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) {
    *error = path + ": the path is too long for a socket";
    return std::nullopt;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot make a socket: " + Reason(errno);
    return std::nullopt;
  }
  const Fd closer(fd);
  const int64_t deadline = MonotonicMs() + timeout_ms;
  // Waits until the socket is ready for `events`; false at the deadline.
  const auto wait = [&](short events) {
    for (;;) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      const int r = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) {
      *error = "no running copy serves its status at " + path + " (" + Reason(err) +
               "): is the driver running? (systemctl status kestovar)";
      return std::nullopt;
    }
    if (err == EACCES || err == EPERM) {
      *error = path + ": " + Reason(err) + ": the status is open to root and to the service's user and group";
      return std::nullopt;
    }
    if (err != EAGAIN && err != EINPROGRESS) {
      *error = path + ": cannot connect: " + Reason(err);
      return std::nullopt;
    }
    // The backlog is full: wait for room.
    if (!wait(POLLOUT)) {
      *error = "the running copy did not take the request at " + path + " in time";
      return std::nullopt;
    }
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLOUT)) break;
    } else {
      break;
    }
  }
  if (sent < request.size()) {
    *error = path + ": cannot send the request: " + Reason(errno);
    return std::nullopt;
  }
  std::string answer;
  constexpr size_t kMaxAnswer = 16u << 20;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (answer.size() > kMaxAnswer) break;
      continue;
    }
    if (n == 0) return answer;  // the running copy ended the connection: that is all
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = path + ": the answer was cut: " + Reason(errno);
      return std::nullopt;
    }
    if (!wait(POLLIN)) {
      *error = "the running copy did not answer at " + path + " within " +
               std::to_string(timeout_ms / 1000) + " s";
      return std::nullopt;
    }
  }
  *error = path + ": the answer is larger than 16 MiB";
  return std::nullopt;
}

}  // namespace kestovar
