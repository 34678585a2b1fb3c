// The stop request on POSIX: a flag plus a self-pipe. The pipe is written once a stop is requested
// and never drained, so every later wait that polls its read end wakes at once.
#include <signal.h>

#include <atomic>

#include "platform/signal_pipe_posix.h"
#include "platform/stop.h"

namespace kestovar {
namespace {

// A signal handler cannot reach an object, so the installed stop keeps the two things its handler
// touches here. Only InstallStopSignal's instance sets them.
// Atomic rather than volatile sig_atomic_t: with lanes, other threads read it while the handler
// writes it (a lock-free atomic is safe in a handler).
std::atomic<int> g_signalled{0};
std::atomic<int> g_signal_pipe{-1};

void OnStopSignal(int) {
  g_signalled.store(1);
  WriteSignalByte(g_signal_pipe);
}

class PosixStopSignal : public StopSignal {
 public:
  explicit PosixStopSignal(bool install) : installed_(install) {
    if (!installed_) return;
    g_signalled.store(0);
    pipe_.Install(g_signal_pipe, OnStopSignal, {SIGTERM, SIGINT});
  }

  bool Requested() const override { return !deferred_.load() && Pending(); }

  void Request() override {
    if (!requested_.exchange(true)) pipe_.Poke();
  }

  void SetDeferred(bool deferred) override { deferred_.store(deferred); }
  bool Deferred() const override { return deferred_.load(); }

  intptr_t WaitHandle() const override { return pipe_.read_fd(); }

 private:
  bool Pending() const { return requested_.load() || (installed_ && g_signalled.load() != 0); }

  const bool installed_;
  SignalPipe pipe_{"stop"};
  std::atomic<bool> requested_{false};
  std::atomic<bool> deferred_{false};
};

}  // namespace

std::unique_ptr<StopSignal> InstallStopSignal() { return std::make_unique<PosixStopSignal>(true); }

std::unique_ptr<StopSignal> NewStopSignal() { return std::make_unique<PosixStopSignal>(false); }

void RequestProcessStop() { raise(SIGTERM); }

}  // namespace kestovar
