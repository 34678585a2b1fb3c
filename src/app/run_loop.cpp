#include "app/run_loop.h"

#include <limits>

#include "config/checked.h"

namespace kestovar {

namespace {

enum class Waited { kCycle, kStopped, kReload };

// The wait between two cycles: until the deadline, until `wake` takes a drop, or until a reload
// is asked.
Waited WaitForCycle(Clock& clock, int64_t deadline, CycleWake* wake, ReloadRequest* reload) {
  if (wake != nullptr) wake->Arm();
  // The drop's handle first (index 0 when there is one), then the reload's.
  intptr_t handles[2];
  size_t count = 0;
  if (wake != nullptr) handles[count++] = wake->WaitHandle();
  if (reload != nullptr) handles[count++] = reload->WaitHandle();
  for (;;) {
    if (reload != nullptr && reload->Pending()) return Waited::kReload;
    size_t which = 0;
    switch (clock.SleepUntilOrWoken(deadline, handles, count, &which)) {
      case SleepEnd::kStopped: return Waited::kStopped;
      case SleepEnd::kDeadline: return Waited::kCycle;
      case SleepEnd::kWoken:
        if (wake != nullptr && which == 0 && wake->Take()) return Waited::kCycle;
        break;  // a reload is seen at the top; a wake that took nothing waits on to the deadline
    }
  }
}

}  // namespace

RunEnd RunTimerLoop(Clock& clock, const CycleRunner& cycle, uint32_t time2read_ms, CycleWake* wake,
                    ReloadRequest* reload) {
  const auto reload_pending = [reload] { return reload != nullptr && reload->Pending(); };
  if (time2read_ms == 0) {
    // The deadline lies beyond any run: only the stop (or a reload) ends this sleep. A driver
    // that never polls does not poll on a drop either.
    const int64_t never = std::numeric_limits<int64_t>::max();
    for (;;) {
      if (reload_pending()) return RunEnd::kReload;
      const SleepEnd end = reload != nullptr ? clock.SleepUntilOrWoken(never, reload->WaitHandle())
                                             : (clock.SleepUntil(never) ? SleepEnd::kDeadline : SleepEnd::kStopped);
      if (end != SleepEnd::kWoken) return RunEnd::kStopped;
    }
  }
  const int64_t interval = time2read_ms;
  for (;;) {
    switch (WaitForCycle(clock, CheckedAdd(clock.NowMs(), interval), wake, reload)) {
      case Waited::kStopped: return RunEnd::kStopped;
      case Waited::kReload: return RunEnd::kReload;
      case Waited::kCycle: break;
    }
    // An error ending a cycle was reported inside it; the next interval tries again.
    if (cycle() == CycleEnd::kStopped) return RunEnd::kStopped;
    if (reload_pending()) return RunEnd::kReload;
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
