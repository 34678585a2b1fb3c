// The Windows shell: a GUI program whose error lines go to its log and, on the desktop, to a
// message box on a thread of its own (so no box stops polling), or to the parent's console when
// asked; it polls on its main window's timer.
#include <algorithm>
#include <functional>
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

const char kWindowsHelp[] =
    "\n"
    "On Windows:\n"
    "  --console      write errors to the console the program was started from\n"
    "                 instead of showing them in a message box; --check, --probe, --help,\n"
    "                 --version, --trace, --journal and --release always write there.\n"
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
  if (folder == machine) MakeFolder(machine);
  return LogFile::Open(folder, LogLimits{}, error);
}

}  // namespace

int RunShell(const std::vector<std::string>& all_args) {
  std::vector<std::string> args;
  for (const std::string& a : all_args) {
    if (a != "--console") args.push_back(a);
  }
  const bool asked_console = args.size() != all_args.size();
  const bool inquiry = Has(args, "--check") || Has(args, "--help") || Has(args, "--version");
  // --probe's table is for the operator at the console, as --trace's lines are.
  // The journal's listing and a release answer the operator at the console too.
  const bool console = asked_console || inquiry || Has(args, "--trace") || Has(args, "--probe") ||
                       Has(args, "--journal") || Has(args, "--release");
  if (console) UseParentConsole();

  // --check, --help and --version touch nothing, the log included.
  std::string log_error;
  std::unique_ptr<LogFile> log = inquiry ? nullptr : OpenLog(args, &log_error);
  std::unique_ptr<ErrorBoxes> boxes;
  if (!console) boxes = std::make_unique<ErrorBoxes>(log ? log->path() : std::string());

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
  ShellHooks hooks;
  hooks.errors = error;
  // With the console there is nothing to show the window on: it only carries the timer.
  hooks.loop = [console](Clock&, StopSignal& stop, StatusRequest&, const CycleRunner& cycle,
                         uint32_t time2read_ms) {
    RunMainWindow(console, time2read_ms, stop, [&cycle] { return cycle() != CycleEnd::kStopped; });
    return RunEnd::kStopped;  // a stop or the window closed: the orderly end either way
  };
  // With Parallel the lanes run on their own threads: the window has no polling timer, only one
  // that ends the loop once every lane has ended; closing the window stops them all.
  hooks.lanes_wait = [console](StopSignal& stop, const std::function<bool()>& all_ended) {
    RunMainWindow(console, kLanesLookMs, stop, [&all_ended] { return !all_ended(); });
    stop.Request();  // the window closed, or a stop: every lane ends at its next exchange
  };
  const int code = RunProgram(args, std::cout, err, hooks);
  if (code == kExitOk && Has(args, "--help")) std::cout << kWindowsHelp << std::flush;
  // An error that ends the program stays up until the operator has read it.
  if (boxes && code != kExitOk) boxes->WaitClosed();
  return code;
}

}  // namespace kestovar
