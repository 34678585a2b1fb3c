#pragma once
// The status block that SIGUSR1 asks for: what the driver knows of each register, gathered from
// the state, the polling cycle and the receipt folders, written as lines for the journal.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/state.h"
#include "jobs/cycle.h"
#include "platform/files.h"

namespace kestovar {

// One register as the status shows it.
struct RegisterStatus {
  int index = 0;             // 1..10
  std::string port;          // "COM3"
  std::string device;        // the device its port opens; empty: none (COM0 without Device=)
  std::string folder;        // the folder searched, with its separator ("/srv/ka1/"; "": current)
  std::string pattern;       // the receipt file pattern ("*.bon")
  std::optional<bool> answered_at_startup;  // none while start-up has not probed it yet
  std::optional<bool> answering;  // its last identity probe in a cycle; none before the first
  std::optional<PortFailure> port_error;  // its port could not be opened at the last attempt
  std::string ident;         // the identity reply's hex text; empty: no identity known
  std::optional<std::string> unlistable;  // why the folder cannot be listed; none: it can
  std::vector<std::string> waiting;  // names of receipt files that the cycle will serve, sorted
  std::vector<std::pair<std::string, std::string>> held;  // (name, reason) of held-back files
  std::optional<ReceiptOutcome> last;  // the last receipt's outcome; none since start
};

// Everything one status block shows.
struct StatusSnapshot {
  int64_t now_ms = 0;  // monotonic moment of the snapshot (the clock of ReceiptOutcome::at_ms)
  uint64_t completed = 0;  // receipts registered since start
  std::vector<RegisterStatus> registers;
  std::string journal_folder;  // the receipt journal's folder; empty: no journal
};

// What the status needs of one register, as its lane (or the one cycle) last showed it.
struct RegisterView {
  int number = 0;                           // n of [KAn]
  KAP reg;                                  // its settings and identity
  std::optional<bool> answered_at_startup;  // none while start-up has not probed it yet
  std::vector<HeldView> held;               // the ledger's held files in its folder
  std::optional<ReceiptOutcome> last;       // its last receipt's outcome; none since start
  std::optional<bool> answering;            // its last probe in a cycle; none before the first
  std::optional<PortFailure> port_error;    // its port could not be opened at the last attempt
};

// What a register is doing as far as the driver knows, from the newest it heard: a port that
// could not be opened, else its last probe in a cycle, else start-up's.
enum class RegisterCondition { kNotProbed, kAnswers, kSilent, kPortError };
RegisterCondition ConditionOf(const std::optional<bool>& answered_at_startup,
                              const std::optional<bool>& answering,
                              const std::optional<PortFailure>& port_error);

// "answers", "does not answer", "port error", "not probed yet": the condition's name, as the
// JSON status and the one-line summary spell it.
const char* ConditionName(RegisterCondition condition);

// The views of registers 1..RegisterCount of `state` (a whole table or a lane's), with what
// `answered`, `cycle` and `startup_port_errors` (by number; start-up's ports that could not be
// opened) tell (see GatherStatus below). What the cycle learnt of a register replaces start-up's.
std::vector<RegisterView> ViewRegisters(const State& state, const std::vector<bool>& answered,
                                        const PollingCycle* cycle,
                                        const std::map<int, PortFailure>* startup_port_errors = nullptr);

// Gathers the registers of `views`, in their order. Lists the folders; writes nothing.
StatusSnapshot GatherStatus(const std::vector<RegisterView>& views, FileSystem& files,
                            int64_t now_ms);

// Gathers registers 1..RegisterCount. `answered` holds, for registers 1..n, whether each gave its
// identity at start-up (index 0 is register 1); registers beyond it have not been probed yet.
// `cycle` is null before the polling cycle exists (no held files, no outcomes). Lists the
// folders; writes nothing.
StatusSnapshot GatherStatus(const State& state, const std::vector<bool>& answered,
                            const PollingCycle* cycle, FileSystem& files, int64_t now_ms,
                            const std::map<int, PortFailure>* startup_port_errors = nullptr);

// Shows a moment ms_ago milliseconds before the snapshot as a time of day (the program passes
// LocalTimeOfDay).
using TimeOfDay = std::function<std::string(int64_t ms_ago)>;

// The block, every line ended by '\n': a "kestovar: status at <time>" line, with a journal a
// "journal <folder>: <n> files held back" line, per register a head line (its condition and
// identity), a line for a port that cannot be opened, and indented lines for its files,
// held-back files and last receipt, then "kestovar: end of status". At most kStatusNamesShown
// waiting names are listed. Control bytes in names are shown as \xNN (Printable).
std::string FormatStatus(const StatusSnapshot& snapshot, const TimeOfDay& time_of_day);

inline constexpr size_t kStatusNamesShown = 10;

// "45 s", "12 min", "3 h", "2 d": an age in whole units, rounded down.
std::string FormatAge(int64_t ms);

// The 8 identity bytes of an identity reply's hex text as 16 hex digits, followed by their
// characters in double quotes when all are printable ASCII; the text as it is when it is not a
// 28-digit reply.
std::string FormatIdentity(const std::string& ident);

// The 16 hex digits of the identity bytes of a 28-digit identity reply; the text as it is
// otherwise (empty: no identity known).
std::string IdentityDigits(const std::string& ident);

}  // namespace kestovar
