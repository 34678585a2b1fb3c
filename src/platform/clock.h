#pragma once
// The one source of time and the one way to wait. Milliseconds on a monotonic clock: setting the
// wall clock never stretches or cuts a wait.
#include <cstdint>
#include <memory>

namespace kestovar {

class StopSignal;

// How Clock::SleepUntilOrWoken ended.
enum class SleepEnd {
  kDeadline,     // the deadline was reached
  kStopped,      // a stop request cut the sleep short
  kWoken,        // the first extra handle was signalled first
  kWokenSecond,  // the second extra handle was signalled (the first was not)
};

// The OS handles of other platform services a sleep also ends on (-1: none). One converts from a
// handle alone.
struct WakeHandles {
  WakeHandles(intptr_t one = -1) : first(one) {}  // NOLINT: a handle is one wake
  WakeHandles(intptr_t one, intptr_t two) : first(one), second(two) {}
  intptr_t first = -1;
  intptr_t second = -1;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary fixed point, never going back.
  virtual int64_t NowMs() = 0;

  // Sleeps until NowMs() >= deadline_ms, without spinning. Returns false when a stop request cut
  // the sleep short (at once, whatever is left), true when the deadline was reached.
  virtual bool SleepUntil(int64_t deadline_ms) = 0;

  // Like SleepUntil, and also ends early with kWoken once wake.first is signalled, kWokenSecond
  // once wake.second is: OS handles of other platform services (POSIX: descriptors that become
  // readable). A handle is not consumed; its owner clears it. A stop wins over the handles, the
  // first over the second. Clocks without OS waits (virtual time) ignore the handles.
  virtual SleepEnd SleepUntilOrWoken(int64_t deadline_ms, WakeHandles wake) {
    (void)wake;
    return SleepUntil(deadline_ms) ? SleepEnd::kDeadline : SleepEnd::kStopped;
  }
};

// The system's monotonic clock; its sleeps wake on `stop`.
std::unique_ptr<Clock> NewSystemClock(StopSignal& stop);

}  // namespace kestovar
