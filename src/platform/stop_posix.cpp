// The stop request on POSIX: a flag plus a self-pipe. The pipe is written once a stop is requested
// and never drained, so every later wait that polls its read end wakes at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/stop.h"

namespace kestovar {
namespace {

// A signal handler cannot reach an object, so the installed stop keeps the two things its handler
// touches here. Only InstallStopSignal's instance sets them.
volatile sig_atomic_t g_signalled = 0;
std::atomic<int> g_signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int) {
  const int saved = errno;
  g_signalled = 1;
  const int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already wakes every wait; nothing to do about a failed write here.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

class PosixStopSignal : public StopSignal {
 public:
  explicit PosixStopSignal(bool install) : installed_(install) {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::system_category(), "cannot create the stop pipe");
    }
    if (!installed_) return;
    g_signalled = 0;
    int expected = -1;
    if (!g_signal_pipe.compare_exchange_strong(expected, pipe_[1])) {
      CloseFds();
      throw std::logic_error("the stop signal handlers are installed already");
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &action, &old_term_) != 0 ||
        sigaction(SIGINT, &action, &old_int_) != 0) {
      const int err = errno;
      sigaction(SIGTERM, &old_term_, nullptr);
      g_signal_pipe.store(-1);
      CloseFds();
      throw std::system_error(err, std::system_category(), "cannot install the stop handlers");
    }
  }

  ~PosixStopSignal() override {
    if (installed_) {
      sigaction(SIGTERM, &old_term_, nullptr);
      sigaction(SIGINT, &old_int_, nullptr);
      g_signal_pipe.store(-1);
    }
    CloseFds();
  }

  PosixStopSignal(const PosixStopSignal&) = delete;
  PosixStopSignal& operator=(const PosixStopSignal&) = delete;

  bool Requested() const override { return !deferred_.load() && Pending(); }

  void Request() override {
    if (requested_.exchange(true)) return;
    const char byte = 1;
    ssize_t ignored = write(pipe_[1], &byte, 1);
    (void)ignored;
  }

  void SetDeferred(bool deferred) override { deferred_.store(deferred); }
  bool Deferred() const override { return deferred_.load(); }

  intptr_t WaitHandle() const override { return pipe_[0]; }

 private:
  bool Pending() const { return requested_.load() || (installed_ && g_signalled != 0); }

  void CloseFds() {
    for (int& fd : pipe_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  const bool installed_;
  int pipe_[2] = {-1, -1};
  std::atomic<bool> requested_{false};
  std::atomic<bool> deferred_{false};
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

}  // namespace

std::unique_ptr<StopSignal> InstallStopSignal() { return std::make_unique<PosixStopSignal>(true); }

std::unique_ptr<StopSignal> NewStopSignal() { return std::make_unique<PosixStopSignal>(false); }

}  // namespace kestovar
