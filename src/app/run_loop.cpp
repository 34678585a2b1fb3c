#include "app/run_loop.h"

#include <limits>

#include "config/checked.h"

namespace kestovar {

RunEnd RunTimerLoop(Clock& clock, const CycleRunner& cycle, uint32_t time2read_ms) {
  if (time2read_ms == 0) {
    // The deadline lies beyond any run: only the stop ends this sleep.
    clock.SleepUntil(std::numeric_limits<int64_t>::max());
    return RunEnd::kStopped;
  }
  const int64_t interval = time2read_ms;
  for (;;) {
    if (!clock.SleepUntil(CheckedAdd(clock.NowMs(), interval))) return RunEnd::kStopped;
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
