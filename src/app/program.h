#pragma once
// The program: options, the single-instance lock, start-up and the run loop over the system's
// services, and the exit status.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/run_loop.h"
#include "jobs/report.h"
#include "platform/clock.h"
#include "platform/status_signal.h"
#include "platform/stop.h"

namespace kestovar {

inline constexpr int kExitOk = 0;       // stopped, --once orderly, --check valid, another copy runs
inline constexpr int kExitFailure = 1;  // an error ended the --once cycle; the lock failed
inline constexpr int kExitUsage = 64;   // a command line that cannot be understood
inline constexpr int kExitConfig = 78;  // a configuration that cannot be read or stored

// Runs the program on `args` (without the program's name). --help, --version and the --check
// table go to `out`; error lines and --trace lines to `err`. The steps run in this order: the
// options (64), then --help, --version or --check (no lock taken), then the lock (another copy
// running: 0 at once, silent), then the configuration (78), start-up and the run loop.
int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs polling cycles once start-up is done, until a stop: the POSIX shell sleeps on the clock
// (RunTimerLoop, what RunProgram above uses, its sleeps answering `status` requests); the Windows
// desktop runs that loop on a thread of its own beside its main window's message loop.
// `wake` (null without Wake) also starts a cycle at once on a drop.
using PollingLoop = std::function<RunEnd(Clock& clock, StopSignal& stop, StatusRequest& status,
                                         const CycleRunner& cycle, uint32_t time2read_ms,
                                         CycleWake* wake)>;

// What an OS shell changes in the program; every empty member keeps RunProgram's own way.
struct ShellHooks {
  PollingLoop loop;                       // the polling loop (not used by --once nor Parallel)
  ErrorReporter::KindSink errors;         // where error lines go, with their kind; empty: `err`
  std::function<void(const std::string&)> status;  // where a status block goes; empty: `err`
  // With Parallel, what the main thread does while the lanes run on their threads: returns once
  // all_ended() is true, or earlier when the shell ends (the window closed), after requesting
  // the stop. Empty: the main thread only waits for the lanes (POSIX).
  // `status` is the program's status request (the lanes' sleeps answer it).
  std::function<void(StopSignal& stop, StatusRequest& status, const std::function<bool()>& all_ended)>
      lanes_wait;
  // Once the lock is taken (not for --once), what takes status requests besides `signal` (POSIX:
  // the status socket), as one request; null: the signal alone. Empty: the signal.
  std::function<std::unique_ptr<StatusRequest>(StatusRequest& signal, ErrorReporter& reporter)>
      serve_status;
  // --status: asks the running copy, prints its answer to `out`, returns the exit status. Empty:
  // --status is not served by this shell.
  std::function<int(bool json, std::ostream& out, ErrorReporter& reporter)> ask_status;
  // The journal's folder when [General] Journal= is empty, for the run and for --journal and
  // --release; nullopt: the service's state folder (ServiceStateFolder()); "": none (a Windows
  // desktop copy, whose user may not write the service's folder).
  std::optional<std::string> state_folder;
};

// RunProgram with the shell's own hooks.
int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const ShellHooks& hooks);

}  // namespace kestovar
