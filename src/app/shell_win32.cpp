// The Windows shell: a GUI program whose error lines go to its log and, on the desktop, to a
// message box on a thread of its own (so no box stops polling), or to the parent's console when
// asked; as the service also to the Event Log. It polls on the sleeping run loop: on the desktop
// on a thread of its own beside the main window's message loop, as the service with no window at
// all. The running copy serves its status on a named pipe for --status.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/config_source.h"
#include "app/log_place.h"
#include "app/loop_thread.h"
#include "app/options.h"
#include "app/program.h"
#include "app/service_events.h"
#include "app/status_protocol.h"
#include "app/shell.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/error_boxes.h"
#include "platform/event_log.h"
#include "platform/log_file.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/status_pipe.h"
#include "platform/stop.h"

namespace kestovar {
namespace {

// Hands each complete line written to it to `line`.
class LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(std::function<void(const std::string&)> line) : line_(std::move(line)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (traits_type::to_char_type(c) == '\n') {
      line_(text_);
      text_.clear();
    } else {
      text_ += traits_type::to_char_type(c);
    }
    return c;
  }

 private:
  std::function<void(const std::string&)> line_;
  std::string text_;
};

// How often the main window looks whether every lane has ended.
constexpr uint32_t kLanesLookMs = 250;

bool Has(const std::vector<std::string>& args, const char* option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// Takes `option` out of `args`; true when it was there.
bool Take(std::vector<std::string>& args, const char* option) {
  const auto it = std::remove(args.begin(), args.end(), option);
  const bool found = it != args.end();
  args.erase(it, args.end());
  return found;
}

// Takes `option` and the value after it out of `args`: nullopt when it is not there; *missing
// when it is there without a value.
std::optional<std::string> TakeValue(std::vector<std::string>& args, const char* option,
                                     bool* missing) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) return std::nullopt;
  if (it + 1 == args.end()) {
    *missing = true;
    args.erase(it);
    return std::nullopt;
  }
  std::string value = *(it + 1);
  args.erase(it, it + 2);
  return value;
}

// --install-service, --uninstall-service: commands on the console, no driver.
int RunCommand(std::vector<std::string> args, bool install) {
  UseParentConsole();
  bool no_account = false;
  const std::optional<std::string> account = TakeValue(args, "--account", &no_account);
  std::string usage;
  const std::optional<Options> options = ParseOptions(args, &usage);
  if (no_account) usage = "--account needs the name of an account";
  if (!options || no_account || options->once || options->check || options->status ||
      (account && !install)) {
    std::cerr << "kestovar: "
              << (options && !no_account
                      ? "--install-service and --uninstall-service go alone "
                        "(--config FILE and --account NAME may come with --install-service)"
                      : usage)
              << " (try 'kestovar --help')\n";
    return kExitUsage;
  }
  std::string error;
  std::string note;
  ServiceSetup setup;
  setup.config_path = options->config_path;
  setup.account = account;
  if (install ? InstallService(setup, &note, &error) : UninstallService(&error)) {
    if (!note.empty()) std::cout << "kestovar: note: " << note << '\n';
    std::cout << "kestovar: the service \"" << kServiceName << "\" is "
              << (install ? "installed, running as " +
                                (account && !IsLocalSystem(*account) ? *account : std::string("LocalSystem")) +
                                ": it starts at boot (net start Kestovar starts it now)"
                          : std::string("stopped and removed"))
              << '\n';
    return kExitOk;
  }
  std::cerr << "kestovar: " << error << '\n';
  return kExitFailure;
}

const char kWindowsHelp[] =
    "\n"
    "On Windows:\n"
    "  --console      write errors to the console the program was started from\n"
    "                 instead of showing them in a message box; --check, --probe, --help,\n"
    "                 --version, --trace, --journal and --release always write there.\n"
    "  --install-service [--config FILE] [--account NAME]\n"
    "                 register the service \"Kestovar\": started at boot, restarted\n"
    "                 after a crash but not after an exit with a code (78: the\n"
    "                 configuration); it runs as LocalSystem, or as NAME, an account\n"
    "                 without a password such as \"NT SERVICE\\Kestovar\" or\n"
    "                 \"NT AUTHORITY\\LocalService\", which may then modify\n"
    "                 %ProgramData%\\Kestovar\\\n"
    "  --uninstall-service\n"
    "                 stop and remove the service\n"
    "Every line also goes to Kestovar.log ([General] LogPath=, else the folder of\n"
    "the configuration when writable, else %ProgramData%\\Kestovar\\). The\n"
    "single-instance lock is the named mutexes \"Kestovar\" and \"Global\\Kestovar\".\n"
    "Without [General] Journal= the service keeps its receipt journal in\n"
    "%ProgramData%\\Kestovar\\journal\\ (--journal and --release read it there); a\n"
    "desktop copy then keeps none.\n";

// Opens the log where the configuration puts it; nullptr (and *error) when it cannot be opened.
std::unique_ptr<LogFile> OpenLog(const std::vector<std::string>& args, std::string* error) {
  std::string ignored;
  const std::optional<Options> options = ParseOptions(args, &ignored);
  std::string log_path;
  std::string config_path;
  try {
    const ConfigSource source = ReadConfigSource(options ? options->config_path : std::nullopt);
    config_path = source.path;
    log_path = ReadLogPath(source.ini);
  } catch (const ConfigFileError& e) {
    config_path = e.path();  // the program reports it; the log goes beside it when it can
  }
  const std::string machine = MachineDataDir();
  const std::string folder = ChooseLogFolder(log_path, config_path, FolderWritable, machine);
  MakeFolder(folder);  // one level, as for the receipt folders
  return LogFile::Open(folder, LogLimits{}, error);
}

}  // namespace

int RunShell(const std::vector<std::string>& all_args) {
  std::vector<std::string> args = all_args;
  const bool asked_console = Take(args, "--console");
  const bool service = Take(args, "--service");
  const bool install = Take(args, "--install-service");
  const bool uninstall = Take(args, "--uninstall-service");
  if (install && uninstall) {
    UseParentConsole();
    std::cerr << "kestovar: --install-service and --uninstall-service go alone (try 'kestovar --help')\n";
    return kExitUsage;
  }
  if (install || uninstall) return RunCommand(args, install);
  // --status asks the running copy: it only reads, and touches no log either.
  const bool inquiry = Has(args, "--check") || Has(args, "--help") || Has(args, "--version") ||
                       Has(args, "-h") || Has(args, "--status");
  // Under the service manager there is no desktop and no console: the log is all. --probe's
  // table is for the operator at the console, as --trace's lines are; the journal's listing and
  // a release answer the operator at the console too.
  const bool console = !service && (asked_console || inquiry || Has(args, "--trace") ||
                                    Has(args, "--probe") || Has(args, "--journal") ||
                                    Has(args, "--release"));
  if (console) UseParentConsole();

  // --check, --help and --version touch nothing, the log included.
  std::string log_error;
  std::unique_ptr<LogFile> log = inquiry ? nullptr : OpenLog(args, &log_error);
  std::unique_ptr<ErrorBoxes> boxes;
  if (!console && !service) boxes = std::make_unique<ErrorBoxes>(log ? log->path() : std::string());

  const auto line = [&](const std::string& text) {
    if (log) log->Write(text);
    if (console) std::cerr << text << '\n' << std::flush;
  };
  // The service's start, end, errors and warnings also go to the Event Log. An event that cannot
  // be written is said once, in the log.
  std::unique_ptr<EventLog> event_log;
  std::unique_ptr<ServiceEvents> events;
  std::string event_error;
  if (service) {
    event_log = EventLog::Open(&event_error);
    if (event_log) {
      events = std::make_unique<ServiceEvents>([&](EventKind kind, const std::string& text) {
        std::string why;
        if (!event_log->Write(kind, text, &why) && event_error.empty()) {
          event_error = why;
          line("kestovar: " + why);
        }
      });
    }
  }
  const auto error = [&](const std::string& text, LineKind kind) {
    line(text);
    if (events) events->Line(text, kind);
    // The driver's own reasons for a failed receipt are no message box: the log has them.
    if (boxes && kind == LineKind::kError) boxes->Show(text);
  };
  if (!log && !inquiry) error("kestovar: " + log_error, LineKind::kError);
  if (service && !event_log) line("kestovar: " + event_error);

  LineBuffer lines(line);
  std::ostream err(&lines);
  StatusPane board;
  ShellHooks hooks;
  hooks.errors = error;
  // The service keeps its receipt journal in %ProgramData%\Kestovar\journal\ when Journal= is
  // empty (as the Linux service does in its state folder), and --journal and --release read it
  // there; a desktop copy, whose user may not write that folder, keeps none.
  if (service) {
    MakeFolder(MachineDataDir());  // the journal makes its own folder, one level
  } else if (!Has(args, "--journal") && !Has(args, "--release")) {
    hooks.state_folder = "";
  }
  // The status block for the log (here: the restored window's pane, which asks for it).
  hooks.status = [&](const std::string& block) { board.Set(block); };
  // The running copy serves --status on the pipe; without it, polling goes on all the same.
  hooks.serve_status = [](StatusRequest& signal, ErrorReporter& reporter) {
    StatusPipeLimits limits;
    limits.client_ms = kStatusClientMs;
    limits.answer_ms = kStatusAskMs;
    limits.max_line = kStatusRequestMax;
    std::string error;
    std::unique_ptr<StatusRequest> served = ServeStatusPipe(signal, limits, kStatusPipeName, &error);
    if (!served) reporter.Warn(ErrorPlace{}, "no status pipe: " + error + "; kestovar --status cannot reach this copy");
    return served;
  };
  hooks.ask_status = [](bool json, std::ostream& out, ErrorReporter& reporter) {
    std::string error;
    const std::optional<std::string> answer =
        AskRunningStatus(StatusRequestLine(json ? StatusFormat::kJson : StatusFormat::kText),
                         kStatusAskMs, &error);
    if (!answer) {
      reporter.Report(ErrorPlace{}, "--status: " + error);
      return kExitFailure;
    }
    out << *answer << std::flush;
    return kExitOk;
  };
  hooks.loop = [&](Clock& clock, StopSignal& stop, StatusRequest& request, const CycleRunner& cycle,
                   uint32_t time2read_ms, CycleWake* wake) {
    // The polling sleeps on the clock, which answers status requests itself.
    if (service) return RunTimerLoop(clock, cycle, time2read_ms, wake);
    // On the desktop the polling runs on a thread of its own, so that a receipt never keeps the
    // window from answering (Windows would call it not responding, and a user might end it
    // mid-receipt): the window only handles its messages, the status pane and the stop.
    LoopThread polling([&] { return RunTimerLoop(clock, cycle, time2read_ms, wake); });
    WindowStatus window_status;
    window_status.board = &board;
    window_status.ask = [&request] { request.Request(); };
    const auto end_polling = [&] {
      stop.Request();  // at the next exchange; a receipt's close is finished first
      return polling.Join();
    };
    try {
      // With the console there is nothing to show the window on: it only carries the loop.
      RunMainWindow(console, kLanesLookMs, stop, [&polling] { return !polling.Ended(); },
                    &window_status, [&] { end_polling(); });
    } catch (...) {
      end_polling();
      throw;
    }
    return end_polling();  // a stop or the window closed: the orderly end either way
  };
  // With Parallel the lanes run on their own threads, and their sleeps answer status requests:
  // the window has no polling timer, only one that ends the loop once every lane has ended;
  // closing the window stops them all. The service only waits for the lanes.
  if (!service) {
    hooks.lanes_wait = [&](StopSignal& stop, StatusRequest& request,
                           const std::function<bool()>& all_ended) {
      WindowStatus window_status;
      window_status.board = &board;
      window_status.ask = [&request] { request.Request(); };
      // At the session's end the lanes stop before the window answers; they end within a
      // receipt's close, so a short look suffices.
      const auto end_lanes = [&] {
        stop.Request();
        while (!all_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      };
      RunMainWindow(console, kLanesLookMs, stop, [&all_ended] { return !all_ended(); },
                    &window_status, end_lanes);
      stop.Request();  // the window closed, or a stop: every lane ends at its next exchange
    };
  }
  if (service) {
    int code = kExitOk;
    std::string dispatch_error;
    const bool ran = RunAsService(
        [&] {
          const int end = RunProgram(args, std::cout, err, hooks);
          if (events) events->Ended(end);
          return end;
        },
        &code, &dispatch_error);
    if (ran) return code;
    UseParentConsole();
    std::cerr << "kestovar: --service: " << dispatch_error
              << " (install the service with --install-service)\n";
    return kExitUsage;
  }
  const int code = RunProgram(args, std::cout, err, hooks);
  if (code == kExitOk && Has(args, "--help")) std::cout << kWindowsHelp << std::flush;
  // An error that ends the program stays up until the operator has read it.
  if (boxes && code != kExitOk) boxes->WaitClosed();
  return code;
}

}  // namespace kestovar
