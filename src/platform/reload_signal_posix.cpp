// The reload request on POSIX: a flag and a self-pipe written by the SIGHUP handler. The pipe is
// readable while a request is pending and drained once it is taken, so the idle wait wakes on a
// pending request and only then; several lanes may look at it, only the program takes it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/reload_signal.h"
#include "platform/signal_pipe_posix.h"

namespace kestovar {
namespace {

// A signal handler cannot reach an object: the installed request keeps these here.
std::atomic<int> g_reload_pipe{-1};
std::atomic<bool> g_reload_asked{false};

void OnReloadSignal(int) {
  g_reload_asked.store(true);
  WriteSignalByte(g_reload_pipe);
}

class PosixReloadRequest : public ReloadRequest {
 public:
  explicit PosixReloadRequest(bool install) : installed_(install) {
    if (!install) return;
    g_reload_asked.store(false);
    pipe_.Install(g_reload_pipe, OnReloadSignal, {SIGHUP});
  }

  bool Pending() override {
    if (Asked()) return true;
    // A byte whose request was taken already (it landed between the flag and the pipe): gone,
    // or the idle wait would keep waking on it.
    Drain();
    if (!Asked()) return false;
    pipe_.Poke();  // a request landed while draining: it stays readable
    return true;
  }

  bool Take() override {
    const bool signalled = installed_ && g_reload_asked.exchange(false);
    const bool asked = asked_.exchange(false);
    Drain();
    if (Asked()) pipe_.Poke();  // one that landed meanwhile is the next request
    return asked || signalled;
  }

  void Request() override {
    asked_.store(true);
    pipe_.Poke();
  }

  intptr_t WaitHandle() const override { return pipe_.read_fd(); }

 private:
  bool Asked() const { return asked_.load() || (installed_ && g_reload_asked.load()); }

  void Drain() const {
    char buf[64];
    for (;;) {
      const ssize_t n = read(pipe_.read_fd(), buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;  // empty
    }
  }

  const bool installed_;
  SignalPipe pipe_{"reload"};
  std::atomic<bool> asked_{false};
};

}  // namespace

std::unique_ptr<ReloadRequest> InstallReloadSignal() { return std::make_unique<PosixReloadRequest>(true); }

std::unique_ptr<ReloadRequest> NewReloadRequest() { return std::make_unique<PosixReloadRequest>(false); }

}  // namespace kestovar
