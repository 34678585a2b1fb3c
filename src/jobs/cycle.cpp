#include "jobs/cycle.h"

namespace kestovar {

// Placeholder until the receipt jobs land: a cycle that finds nothing.
CycleEnd PollingCycle::Timer1Timer() { return CycleEnd::kOrderly; }

}  // namespace kestovar
