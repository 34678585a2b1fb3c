#include "app/run_loop.h"

#include <limits>

#include "config/checked.h"

namespace kestovar {

RunEnd RunTimerLoop(Clock& clock, const CycleRunner& cycle, uint32_t time2read_ms,
                    ReloadRequest* reload) {
  const auto reload_pending = [reload] { return reload != nullptr && reload->Pending(); };
  const intptr_t wake = reload != nullptr ? reload->WaitHandle() : -1;
  if (time2read_ms == 0) {
    // The deadline lies beyond any run: only the stop (or a reload) ends this wait.
    for (;;) {
      if (reload_pending()) return RunEnd::kReload;
      // A stop wins over a reload asked at the same time.
      if (clock.SleepUntilOrWoken(std::numeric_limits<int64_t>::max(), wake) != SleepEnd::kWoken) {
        return RunEnd::kStopped;
      }
    }
  }
  const int64_t interval = time2read_ms;
  for (;;) {
    if (reload_pending()) return RunEnd::kReload;
    const int64_t deadline = CheckedAdd(clock.NowMs(), interval);
    // A wake that is no reload (its request taken meanwhile) sleeps on to the same deadline.
    SleepEnd end;
    do {
      end = clock.SleepUntilOrWoken(deadline, wake);
      if (end == SleepEnd::kStopped) return RunEnd::kStopped;
      if (reload_pending()) return RunEnd::kReload;
    } while (end != SleepEnd::kDeadline);
    // An error ending a cycle was reported inside it; the next interval tries again.
    if (cycle() == CycleEnd::kStopped) return RunEnd::kStopped;
  }
}

RunEnd RunOnce(const CycleRunner& cycle) {
  switch (cycle()) {
    case CycleEnd::kOrderly: return RunEnd::kOnceOrderly;
    case CycleEnd::kError: return RunEnd::kOnceError;
    case CycleEnd::kStopped: return RunEnd::kStopped;
  }
  return RunEnd::kOnceError;
}

}  // namespace kestovar
