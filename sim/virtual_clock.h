#pragma once
// Virtual time for tests: sleeping advances the clock at once, so a receipt with many seconds of
// pauses runs in microseconds and every send can be asserted at its exact millisecond.
#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/stop.h"

namespace kestovar {

class VirtualClock : public Clock {
 public:
  explicit VirtualClock(int64_t start_ms = 0) : now_(start_ms) {}

  int64_t NowMs() override { return now_; }

  // Advances to deadline_ms; false when a stop was requested before or on the way (the clock
  // then stands at the moment of the stop).
  bool SleepUntil(int64_t deadline_ms) override { return AdvanceTo(deadline_ms); }

  // Moves time forward to t (never back); false when a stop is, or becomes, requested on the way.
  bool AdvanceTo(int64_t t);

  // Wires a stop signal: sleeps and port waits return early once it is requested.
  void SetStop(StopSignal* stop) { stop_ = stop; }

  // Requests the wired stop when time reaches t.
  void RequestStopAt(int64_t t) { stop_at_ = t; }

 private:
  bool StopNow();

  int64_t now_;
  StopSignal* stop_ = nullptr;
  std::optional<int64_t> stop_at_;
};

}  // namespace kestovar
