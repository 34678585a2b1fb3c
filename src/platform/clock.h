#pragma once
// The one source of time and the one way to wait. Milliseconds on a monotonic clock: setting the
// wall clock never stretches or cuts a wait.
#include <cstdint>
#include <memory>

namespace kestovar {

class StopSignal;

// How Clock::SleepUntilOrWoken ended.
enum class SleepEnd {
  kDeadline,  // the deadline was reached
  kStopped,   // a stop request cut the sleep short
  kWoken,     // the extra handle was signalled first
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary fixed point, never going back.
  virtual int64_t NowMs() = 0;

  // Sleeps until NowMs() >= deadline_ms, without spinning. Returns false when a stop request cut
  // the sleep short (at once, whatever is left), true when the deadline was reached.
  virtual bool SleepUntil(int64_t deadline_ms) = 0;

  // Like SleepUntil, and also ends early with kWoken once `wake` is signalled: an OS handle of
  // another platform service (POSIX: a descriptor that becomes readable; -1: none). The handle is
  // not consumed; its owner clears it. A stop wins over the handle. Clocks without OS waits
  // (virtual time) ignore the handle.
  virtual SleepEnd SleepUntilOrWoken(int64_t deadline_ms, intptr_t wake) {
    (void)wake;
    return SleepUntil(deadline_ms) ? SleepEnd::kDeadline : SleepEnd::kStopped;
  }
};

// The system's monotonic clock; its sleeps wake on `stop`.
std::unique_ptr<Clock> NewSystemClock(StopSignal& stop);

}  // namespace kestovar
