/*
 * Builds the text lines that tell an operator how the driver started, how it stands and how it
 * stopped. DescribeRegisters supplies the middle of the started line, and the State overload of
 * StatusSummary turns its arguments into register views and lets the other overload word them. The
 * functions read their arguments and return strings.
 */
#include "app/driver_lines.h"

#include <optional>

#include "jobs/report.h"

#include "platform/serial.h"

namespace kestovar {

std::string DescribeLock(const std::string& lock_dir) {
  return lock_dir.empty() ? std::string("the named mutexes Kestovar and Global\\Kestovar")
                          : lock_dir + "/Kestovar.lock";
}

std::string DescribeRegisters(const State& state) {
  std::string out = std::to_string(state.RegisterCount) +
                    (state.RegisterCount == 1 ? " register" : " registers");
  // The index stops at 10 whatever RegisterCount holds, while the number in front is the full
  // count; a count of 0 gives "0 registers" and no list.
  for (int i = 1; i <= state.RegisterCount && i <= 10; ++i) {
    const KAP& r = state.Registers[i];
    const PortSpec port{r.ComNo, r.Device};
    const std::string device = DevicePath(port);
    out += (i == 1 ? ": " : ", ") + std::string("KA") + std::to_string(i) + " " + port.Name() +
           (device.empty() ? std::string(" (no device)") : " " + device) + " address " +
           std::to_string(r.KANo);
  }
  return out;
}

namespace {

// "1 receipt", "3 receipts".
std::string Receipts(uint64_t n) { return std::to_string(n) + (n == 1 ? " receipt" : " receipts"); }

}  // namespace

std::string StatusSummary(const State& state, const std::vector<bool>& answered,
                          const PollingCycle* cycle,
                          const std::map<int, PortFailure>* startup_port_errors) {
  return StatusSummary(ViewRegisters(state, answered, cycle, startup_port_errors),
                       cycle != nullptr ? cycle->completed() : 0);
}

std::string StatusSummary(const std::vector<RegisterView>& views, uint64_t completed) {
  std::string out = Receipts(completed) + " registered";
  size_t held = 0;
  for (size_t k = 0; k < views.size(); ++k) {
    const RegisterView& v = views[k];
    // Summed across the registers and shown once at the end: views holding 0 and 2 files add "; 2
    // held back", and a sum of 0 adds nothing.
    held += v.held.size();
    out += (k == 0 ? "; " : ", ") + std::string("KA") + std::to_string(v.number);
    // The condition decides whether port_error is dereferenced below, so kPortError must come only
    // with a port_error that is set.
    const RegisterCondition condition = ConditionOf(v.answered_at_startup, v.answering, v.port_error);
    // The reason tells permissions from a missing device from a cable: each has its own mend.
    out += condition == RegisterCondition::kPortError
               ? " cannot open its port (" + v.port_error->reason + ")"
               : std::string(" ") + ConditionName(condition);
  }
  if (held > 0) out += "; " + std::to_string(held) + " held back";
  return Printable(out);
}

std::string StartedLine(const std::string& version, const std::string& configuration,
                        const State& state, const std::string& lock) {
  return "started: version " + version + ", configuration " + configuration + ", " +
         DescribeRegisters(state) + "; lock " + lock;
}

std::string StoppedLine(uint64_t receipts) {
  return "stopped: " + Receipts(receipts) + " registered since start";
}

}  // namespace kestovar
