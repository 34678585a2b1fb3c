#pragma once
// The healthy driver's own words: its start and stop lines, and the one-line summary the service
// manager shows.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/state.h"
#include "app/status.h"
#include "jobs/cycle.h"

namespace kestovar {

// Where the single-instance lock lives ("/run/lock/Kestovar.lock"; Windows, where `lock_dir` is
// empty: the named mutex).
std::string DescribeLock(const std::string& lock_dir);

// "2 registers: KA1 COM1 /dev/ttyS0 address 1, KA2 COM2 /dev/ttyUSB0 address 2".
std::string DescribeRegisters(const State& state);

// "started: version V, configuration C, <registers>; lock L".
std::string StartedLine(const std::string& version, const std::string& configuration,
                        const State& state, const std::string& lock);

// "stopped: 3 receipts registered since start".
std::string StoppedLine(uint64_t receipts);

// The service manager's status line: receipts registered, whether each register answers (its
// last probe in a cycle, else start-up's, from `answered`, index 0 for KA1) or its port cannot be
// opened (with the OS's reason), files held back. `cycle` may be null before polling begins.
std::string StatusSummary(const State& state, const std::vector<bool>& answered,
                          const PollingCycle* cycle,
                          const std::map<int, PortFailure>* startup_port_errors = nullptr);

// The same for lanes, from what they published (`views`, in KA order) and the receipts all of
// them registered.
std::string StatusSummary(const std::vector<RegisterView>& views, uint64_t completed);

}  // namespace kestovar
