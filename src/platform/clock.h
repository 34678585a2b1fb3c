#pragma once
// The one source of time and the one way to wait. Milliseconds on a monotonic clock: setting the
// wall clock never stretches or cuts a wait.
#include <cstddef>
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

  // Like SleepUntil, and also ends early with kWoken once one of the `count` handles at `wakes`
  // is signalled: OS handles of other platform services (POSIX: descriptors that become
  // readable; Windows: waitable handles; -1: none), at most kMaxWakes. *woken, when given, is
  // then the index of the one signalled. No handle is consumed; its owner clears it. A stop wins
  // over every handle. Clocks without OS waits (virtual time) ignore the handles.
  virtual SleepEnd SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                                     size_t* woken = nullptr) {
    (void)wakes;
    (void)count;
    (void)woken;
    return SleepUntil(deadline_ms) ? SleepEnd::kDeadline : SleepEnd::kStopped;
  }

  // The same with one handle.
  SleepEnd SleepUntilOrWoken(int64_t deadline_ms, intptr_t wake) {
    return SleepUntilOrWoken(deadline_ms, &wake, 1);
  }

  // The most handles one sleep waits on besides the stop.
  static constexpr size_t kMaxWakes = 4;
};

// The system's monotonic clock; its sleeps wake on `stop`.
std::unique_ptr<Clock> NewSystemClock(StopSignal& stop);

}  // namespace kestovar
