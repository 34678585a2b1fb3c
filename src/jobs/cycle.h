#pragma once
// The polling cycle: serves the registers' folders in passes until a pass from register 1 finds
// no receipt file, or a register is given up.
#include <map>
#include <string>

#include "jobs/report.h"
#include "link/context.h"
#include "platform/files.h"

namespace kestovar {

// How a cycle ended.
enum class CycleEnd {
  kOrderly,  // a pass from register 1 found no receipt file, or a register was given up
  kError,    // an error (serial, conversion, range, overflow) ended it; it was reported
  kStopped,  // a stop request ended it at an exchange boundary
};

class PollingCycle {
 public:
  // Failures and errors are reported through `reporter`.
  PollingCycle(Context& ctx, ErrorReporter& reporter) : ctx_(ctx), reporter_(reporter) {}

  // One cycle. Never raises for what happens inside; the outcome says how it ended.
  CycleEnd Timer1Timer();

 private:
  Context& ctx_;
  ErrorReporter& reporter_;
};

}  // namespace kestovar
