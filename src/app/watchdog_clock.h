#pragma once
// The clock that keeps the service manager's watchdog fed: every sleep (the wait between cycles,
// a pause, a clock wait) pings it whenever half its interval has passed, so a long wait keeps
// pinging, while a driver stuck outside any sleep stops pinging and is restarted.
#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace kestovar {

class WatchdogClock : public Clock {
 public:
  // Sleeps on `inner`; `ping` sends the ping; interval_ms 0: no watchdog, sleeps pass through.
  WatchdogClock(Clock& inner, int64_t interval_ms, std::function<void()> ping)
      : inner_(inner), every_ms_(interval_ms / 2 > 0 ? interval_ms / 2 : interval_ms),
        ping_(std::move(ping)), last_ping_ms_(inner.NowMs()) {}

  int64_t NowMs() override { return inner_.NowMs(); }
  // As inner's, with a ping each time one is due (on entry, and in the sleep's course).
  bool SleepUntil(int64_t deadline_ms) override;
  using Clock::SleepUntilOrWoken;
  SleepEnd SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                             size_t* woken) override;

  // Pings now when one is due (the run loop's own course between sleeps calls it too).
  void PingIfDue();

 private:
  Clock& inner_;
  int64_t every_ms_;  // 0: no watchdog
  std::function<void()> ping_;
  int64_t last_ping_ms_;
};

}  // namespace kestovar
