#include "app/run_loop.h"

#include <limits>

#include "config/checked.h"

namespace kestovar {

namespace {

// The wait between two cycles: until the deadline, or until `wake` takes a drop. False: stopped.
bool WaitForCycle(Clock& clock, int64_t deadline, CycleWake* wake) {
  if (wake == nullptr) return clock.SleepUntil(deadline);
  wake->Arm();
  for (;;) {
    switch (clock.SleepUntilOrWoken(deadline, wake->WaitHandle())) {
      case SleepEnd::kStopped: return false;
      case SleepEnd::kDeadline: return true;
      case SleepEnd::kWoken:
        if (wake->Take()) return true;
        break;  // nothing of a register's: wait on to the same deadline
    }
  }
}

}  // namespace

RunEnd RunTimerLoop(Clock& clock, const CycleRunner& cycle, uint32_t time2read_ms, CycleWake* wake) {
  if (time2read_ms == 0) {
    // The deadline lies beyond any run: only the stop ends this sleep. A driver that never
    // polls does not poll on a drop either.
    clock.SleepUntil(std::numeric_limits<int64_t>::max());
    return RunEnd::kStopped;
  }
  const int64_t interval = time2read_ms;
  for (;;) {
    if (!WaitForCycle(clock, CheckedAdd(clock.NowMs(), interval), wake)) return RunEnd::kStopped;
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
