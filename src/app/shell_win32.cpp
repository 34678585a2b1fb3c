// The Windows shell: a GUI program whose error lines go to its log and, on the desktop, to a
// message box on a thread of its own (so no box stops polling), or to the parent's console when
// asked; it polls on its main window's timer, or, as the service, on the sleeping run loop with no
// window at all. The running copy serves its status block on a named pipe for --status.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/config_source.h"
#include "app/log_place.h"
#include "app/options.h"
#include "app/program.h"
#include "app/shell.h"
#include "platform/desktop.h"
#include "platform/error_boxes.h"
#include "platform/log_file.h"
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

constexpr auto kStatusWait = std::chrono::seconds(10);  // a cycle answers at its next sleep

// The status blocks the program writes, for a --status client waiting on another thread.
class StatusMailbox {
 public:
  void Post(const std::string& text) {
    std::lock_guard<std::mutex> hold(mu_);
    text_ = text;
    ++count_;
    arrived_.notify_all();
  }
  // Asks with `request` and waits for the block written after it.
  std::string Ask(const std::function<void()>& request) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t before = count_;
    lock.unlock();
    request();
    lock.lock();
    if (!arrived_.wait_for(lock, kStatusWait, [&] { return count_ != before; })) {
      return "kestovar: the running copy did not write its status within 10 s\n";
    }
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string text_;    // GUARDED_BY(mu_)
  uint64_t count_ = 0;  // GUARDED_BY(mu_)
};

// --install-service, --uninstall-service, --status: commands on the console, no driver.
int RunCommand(const std::vector<std::string>& args, bool install, bool uninstall, bool status) {
  UseParentConsole();
  std::string usage;
  const std::optional<Options> options = ParseOptions(args, &usage);
  if (!options || install + uninstall + status > 1 || options->once || options->check) {
    std::cerr << "kestovar: "
              << (options ? "--install-service, --uninstall-service and --status go alone "
                            "(--config FILE may come with --install-service)"
                          : usage)
              << " (try 'kestovar --help')\n";
    return kExitUsage;
  }
  std::string error;
  if (status) {
    const std::optional<std::string> text = AskRunningStatus(5000, &error);
    if (!text) {
      std::cerr << "kestovar: --status: " << error << '\n';
      return kExitFailure;
    }
    std::cout << *text << std::flush;
    return kExitOk;
  }
  std::string note;
  if (install ? InstallService(options->config_path, &note, &error) : UninstallService(&error)) {
    if (!note.empty()) std::cout << "kestovar: note: " << note << '\n';
    std::cout << "kestovar: the service \"" << kServiceName << "\" is "
              << (install ? "installed: it starts at boot (net start Kestovar starts it now)"
                          : "stopped and removed")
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
    "  --status       print the status block of the running copy (desktop or service)\n"
    "  --install-service [--config FILE]\n"
    "                 register the service \"Kestovar\": started at boot, restarted\n"
    "                 after a failure but not after a configuration error\n"
    "  --uninstall-service\n"
    "                 stop and remove the service\n"
    "Every line also goes to Kestovar.log ([General] LogPath=, else the folder of\n"
    "the configuration when writable, else %ProgramData%\\Kestovar\\). The\n"
    "single-instance lock is the named mutexes \"Kestovar\" and \"Global\\Kestovar\".\n";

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
  const bool status = Take(args, "--status");
  if (install || uninstall || status) return RunCommand(args, install, uninstall, status);
  const bool inquiry = Has(args, "--check") || Has(args, "--help") || Has(args, "--version");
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
  const auto error = [&](const std::string& text, LineKind kind) {
    line(text);
    // The driver's own reasons for a failed receipt are no message box: the log has them.
    if (boxes && kind == LineKind::kError) boxes->Show(text);
  };
  if (!log && !inquiry) error("kestovar: " + log_error, LineKind::kError);

  LineBuffer lines(line);
  std::ostream err(&lines);
  StatusPane board;
  StatusMailbox mailbox;
  ShellHooks hooks;
  hooks.errors = error;
  hooks.status = [&](const std::string& block) {
    board.Set(block);
    mailbox.Post(block);
  };
  // The running copy's status for --status; without the pipe, polling goes on all the same.
  const auto ServeStatus = [&](StatusRequest& request) -> std::unique_ptr<StatusPipeServer> {
    try {
      return std::make_unique<StatusPipeServer>(
          [&] { return mailbox.Ask([&request] { request.Request(); }); });
    } catch (const std::exception& e) {
      error(std::string("kestovar: ") + e.what(), LineKind::kReason);
      return nullptr;
    }
  };
  std::unique_ptr<StatusPipeServer> service_pipe;  // the service's, with Parallel
  hooks.loop = [&](Clock& clock, StopSignal& stop, StatusRequest& request, const CycleRunner& cycle,
                   uint32_t time2read_ms, CycleWake* wake) {
    const std::unique_ptr<StatusPipeServer> pipe = ServeStatus(request);
    // The service sleeps on the clock, which answers status requests itself.
    if (service) return RunTimerLoop(clock, cycle, time2read_ms, wake);
    WindowStatus window_status;
    window_status.board = &board;
    window_status.pending = request.WaitHandle();
    // A sleep on the program's clock that ends at once answers the waiting request.
    window_status.answer = [&clock] { clock.SleepUntil(clock.NowMs()); };
    window_status.ask = [&request] { request.Request(); };
    WindowWake window_wake;
    if (wake != nullptr) {
      window_wake.handle = wake->WaitHandle();
      window_wake.arm = [wake] { wake->Arm(); };
      window_wake.take = [wake] { return wake->Take(); };
    }
    // With the console there is nothing to show the window on: it only carries the timer.
    RunMainWindow(console, time2read_ms, stop, [&cycle] { return cycle() != CycleEnd::kStopped; },
                  &window_status, wake != nullptr ? &window_wake : nullptr);
    return RunEnd::kStopped;  // a stop or the window closed: the orderly end either way
  };
  // With Parallel the lanes run on their own threads, and their sleeps answer status requests:
  // the window has no polling timer, only one that ends the loop once every lane has ended;
  // closing the window stops them all. The service only waits for the lanes.
  if (!service) {
    hooks.lanes_wait = [&](StopSignal& stop, StatusRequest& request,
                           const std::function<bool()>& all_ended) {
      const std::unique_ptr<StatusPipeServer> pipe = ServeStatus(request);
      WindowStatus window_status;
      window_status.board = &board;
      window_status.ask = [&request] { request.Request(); };
      RunMainWindow(console, kLanesLookMs, stop, [&all_ended] { return !all_ended(); },
                    &window_status);
      stop.Request();  // the window closed, or a stop: every lane ends at its next exchange
    };
  } else {
    hooks.lanes_wait = [&](StopSignal&, StatusRequest& request, const std::function<bool()>&) {
      // Returning lets the program wait for the lanes; the pipe must outlive this call.
      service_pipe = ServeStatus(request);
    };
  }
  if (service) {
    int code = kExitOk;
    std::string dispatch_error;
    const bool ran = RunAsService(
        [&] {
          const int end = RunProgram(args, std::cout, err, hooks);
          service_pipe.reset();  // it asks the program's status request, which is gone now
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
