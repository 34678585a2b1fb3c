/*
 * Cuts a long sleep on the inner clock into pieces that end at the next ping, with last_ping_ms_
 * carrying the schedule from one sleep to the next.
 */
#include "app/watchdog_clock.h"

#include <algorithm>

#include "config/checked.h"

namespace kestovar {

void WatchdogClock::PingIfDue() {
  if (every_ms_ == 0) return;
  const int64_t now = inner_.NowMs();
  if (now - last_ping_ms_ < every_ms_) return;
  // Counted from now, not from when it was due, so a late ping is not followed by a burst.
  last_ping_ms_ = now;
  ping_();
}

bool WatchdogClock::SleepUntil(int64_t deadline_ms) {
  return SleepUntilOrWoken(deadline_ms, nullptr, 0, nullptr) != SleepEnd::kStopped;
}

SleepEnd WatchdogClock::SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                                          size_t* woken) {
  if (every_ms_ == 0) return inner_.SleepUntilOrWoken(deadline_ms, wakes, count, woken);
  for (;;) {
    PingIfDue();
    // Sleep no further than the next ping.
    const int64_t next_ping = CheckedAdd(last_ping_ms_, every_ms_);
    const int64_t until = std::min(deadline_ms, next_ping);
    const SleepEnd end = inner_.SleepUntilOrWoken(until, wakes, count, woken);
    // With every_ms_ 15000, last ping at 0 and deadline 40000, the pieces end at 15000, 30000 and
    // 40000; only the last is reported as the deadline.
    if (end != SleepEnd::kDeadline || until == deadline_ms) return end;
  }
}

}  // namespace kestovar
