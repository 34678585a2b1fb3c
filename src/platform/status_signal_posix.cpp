// The status request on POSIX: a self-pipe. The SIGUSR1 handler writes a byte; Take() drains the
// pipe, so the pending byte is the request itself, and a wait that polls the read end wakes on it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/status_signal.h"

namespace kestovar {
namespace {

// A signal handler cannot reach an object: the installed request keeps its pipe's write end here.
std::atomic<int> g_status_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStatusSignal(int) {
  const int saved = errno;
  const int fd = g_status_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe is a request already waiting.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

class PosixStatusRequest : public StatusRequest {
 public:
  explicit PosixStatusRequest(bool install) : installed_(install) {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::system_category(), "cannot create the status pipe");
    }
    if (!installed_) return;
    int expected = -1;
    if (!g_status_pipe.compare_exchange_strong(expected, pipe_[1])) {
      CloseFds();
      throw std::logic_error("the status signal handler is installed already");
    }
    struct sigaction action {};
    action.sa_handler = OnStatusSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &action, &old_usr1_) != 0) {
      const int err = errno;
      g_status_pipe.store(-1);
      CloseFds();
      throw std::system_error(err, std::system_category(), "cannot install the status handler");
    }
  }

  ~PosixStatusRequest() override {
    if (installed_) {
      sigaction(SIGUSR1, &old_usr1_, nullptr);
      g_status_pipe.store(-1);
    }
    CloseFds();
  }

  PosixStatusRequest(const PosixStatusRequest&) = delete;
  PosixStatusRequest& operator=(const PosixStatusRequest&) = delete;

  bool Take() override {
    bool taken = false;
    char buf[64];
    for (;;) {
      const ssize_t n = read(pipe_[0], buf, sizeof buf);
      if (n > 0) {
        taken = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return taken;  // empty (EAGAIN): every request so far is taken
    }
  }

  void Request() override {
    const char byte = 1;
    ssize_t ignored = write(pipe_[1], &byte, 1);
    (void)ignored;
  }

  intptr_t WaitHandle() const override { return pipe_[0]; }

 private:
  void CloseFds() {
    for (int& fd : pipe_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  const bool installed_;
  int pipe_[2] = {-1, -1};
  struct sigaction old_usr1_ {};
};

}  // namespace

std::unique_ptr<StatusRequest> InstallStatusSignal() {
  return std::make_unique<PosixStatusRequest>(true);
}

std::unique_ptr<StatusRequest> NewStatusRequest() {
  return std::make_unique<PosixStatusRequest>(false);
}

}  // namespace kestovar
