#pragma once
// The timer that drives the polling cycle once start-up is done.
#include <cstdint>
#include <functional>

#include "jobs/cycle.h"
#include "platform/clock.h"
#include "platform/reload_signal.h"

namespace kestovar {

enum class RunEnd {
  kStopped,      // a stop request ended the loop (or the --once cycle)
  kOnceOrderly,  // the --once cycle ended orderly
  kOnceError,    // an error ended the --once cycle
  kReload,       // a reload was asked: the loop ended at a quiet point, between receipts
};

// One polling cycle (the program passes PollingCycle::Timer1Timer).
using CycleRunner = std::function<CycleEnd()>;

// What else may end the wait between cycles: a receipt file dropped into a folder.
class CycleWake {
 public:
  virtual ~CycleWake() = default;
  // Called before each wait between cycles (its folders watched again where they can be).
  virtual void Arm() = 0;
  // OS handle signalled while something waits to be taken; -1: nothing to wait on.
  virtual intptr_t WaitHandle() = 0;
  // Takes what arrived; true when a cycle is to start now.
  virtual bool Take() = 0;
};

// Runs cycles until a stop is requested: the first cycle time2read_ms after the call, each next
// one time2read_ms after the last ended, so cycles never overlap; time2read_ms 0 never polls and
// only waits for the stop. Every wait is a sleep on `clock` that the stop cuts short. With a
// `wake`, a wait between cycles also ends, and the cycle starts at once, when the wake takes a
// drop; the next interval counts from the end of that cycle. With a `reload` request, the loop
// also ends (kReload) once one is pending: at once when it is on entry, in the wait between
// cycles, or after the cycle that was running (which ends after its current receipt when told
// to, see PollingCycle::EndAfterReceiptWhen). It only looks; the program takes the request. A
// stop wins over a reload.
RunEnd RunTimerLoop(Clock& clock, const CycleRunner& cycle, uint32_t time2read_ms,
                    CycleWake* wake = nullptr, ReloadRequest* reload = nullptr);

// --once: one cycle at once, whatever Time2Read.
RunEnd RunOnce(const CycleRunner& cycle);

}  // namespace kestovar
