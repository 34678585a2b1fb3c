#pragma once
// The one source of time and the one way to wait. Milliseconds on a monotonic clock: setting the
// wall clock never stretches or cuts a wait.
#include <cstdint>
#include <memory>

namespace kestovar {

class StopSignal;

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary fixed point, never going back.
  virtual int64_t NowMs() = 0;

  // Sleeps until NowMs() >= deadline_ms, without spinning. Returns false when a stop request cut
  // the sleep short (at once, whatever is left), true when the deadline was reached.
  virtual bool SleepUntil(int64_t deadline_ms) = 0;
};

// The system's monotonic clock; its sleeps wake on `stop`.
std::unique_ptr<Clock> NewSystemClock(StopSignal& stop);

}  // namespace kestovar
