// The status request on POSIX: a self-pipe. The SIGUSR1 handler writes a byte; Take() drains the
// pipe, so the pending byte is the request itself, and a wait that polls the read end wakes on it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/signal_pipe_posix.h"
#include "platform/status_signal.h"

namespace kestovar {
namespace {

// A signal handler cannot reach an object: the installed request keeps its pipe's write end here.
std::atomic<int> g_status_pipe{-1};

void OnStatusSignal(int) { WriteSignalByte(g_status_pipe); }

class PosixStatusRequest : public StatusRequest {
 public:
  explicit PosixStatusRequest(bool install) {
    if (install) pipe_.Install(g_status_pipe, OnStatusSignal, {SIGUSR1});
  }

  bool Take() override {
    bool taken = false;
    char buf[64];
    for (;;) {
      const ssize_t n = read(pipe_.read_fd(), buf, sizeof buf);
      if (n > 0) {
        taken = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return taken;  // empty (EAGAIN): every request so far is taken
    }
  }

  void Request() override { pipe_.Poke(); }

  intptr_t WaitHandle() const override { return pipe_.read_fd(); }

 private:
  SignalPipe pipe_{"status"};
};

}  // namespace

std::unique_ptr<StatusRequest> InstallStatusSignal() {
  return std::make_unique<PosixStatusRequest>(true);
}

std::unique_ptr<StatusRequest> NewStatusRequest() {
  return std::make_unique<PosixStatusRequest>(false);
}

}  // namespace kestovar
