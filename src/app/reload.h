#pragma once
// The configuration read again while the driver runs (SIGHUP): what changed, in one line, and
// what of the running table a register keeps when its line and address stay the same.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/state.h"
#include "jobs/cycle.h"

namespace kestovar {

// "KA2 added (COM2 /dev/ttyUSB0 address 2), KA1 changed (Path, Raz), KA3 removed,
// Time2Read 1000 -> 500",
// or "nothing changed": the registers added, removed and changed (with the keys that changed),
// then the [General] settings that changed.
std::string DescribeChanges(const State& before, const Settings& settings_before,
                            const State& after, const Settings& settings_after);

// Readies `after` (just loaded) to take over from `before`: a register whose port, device and
// address are unchanged keeps its identity and start time and is not probed again; the others
// are listed in *to_probe (indices of `after`). The cycle state carries over (CurrentIndex kept
// within the new table).
void CarryOver(const State& before, State* after, std::vector<int>* to_probe);

// What the polling (the one cycle, or the lanes) hands over to the one a reload makes in its
// place, by register number.
struct CarriedOver {
  CycleMemory cycles;                       // the cycles' memory, all lanes together
  std::map<int, bool> answered;             // whether each answered its start-up probe
  std::map<int, PortFailure> port_errors;   // start-up's ports that could not be opened
  bool everything = true;                   // the first start: every register is probed
  std::set<int> probe;                      // after a reload: the registers probed again

  // Whether register `number` is probed at this start.
  bool Probes(int number) const { return everything || probe.count(number) != 0; }
  // Forgets what was learnt of a register that is gone or now another one.
  void ForgetRegister(int number);
};

}  // namespace kestovar
