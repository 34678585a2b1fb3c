#include "app/run_loop.h"

#include <limits>

#include "config/checked.h"

namespace kestovar {

RunEnd RunTimerLoop(Context& ctx, PollingCycle& cycle, uint32_t time2read_ms) {
  if (time2read_ms == 0) {
    // The deadline lies beyond any run: only the stop ends this sleep.
    ctx.clock.SleepUntil(std::numeric_limits<int64_t>::max());
    return RunEnd::kStopped;
  }
  const int64_t interval = time2read_ms;
  for (;;) {
    if (!ctx.clock.SleepUntil(CheckedAdd(ctx.clock.NowMs(), interval))) return RunEnd::kStopped;
    if (cycle.Timer1Timer() == CycleEnd::kStopped) return RunEnd::kStopped;
  }
}

RunEnd RunOnce(PollingCycle& cycle) {
  switch (cycle.Timer1Timer()) {
    case CycleEnd::kOrderly: return RunEnd::kOnceOrderly;
    case CycleEnd::kError: return RunEnd::kOnceError;
    case CycleEnd::kStopped: return RunEnd::kStopped;
  }
  return RunEnd::kOnceError;
}

}  // namespace kestovar
