// The Windows shell: a GUI program that shows its errors in message boxes, or writes to the
// parent's console when asked, and polls on its main window's timer.
#include <algorithm>
#include <functional>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/shell.h"
#include "platform/desktop.h"
#include "platform/mutex.h"
#include "platform/stop.h"

namespace kestovar {
namespace {

// Shows each complete line written to it in a message box; while held, the lines wait, so a box
// never stops a cycle in the middle of a receipt. With lanes the lines come from their threads
// and wait until the main thread shows them (Show), so a box never stops a lane.
class MessageBoxBuffer : public std::streambuf {
 public:
  void Hold() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_ = true;
  }
  // Shows the lines that waited, in order, and stops holding.
  void Release() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      held_ = false;
    }
    Show();
  }
  // Shows the lines that waited so far, in order, without the lock: a box waits for the operator.
  void Show() EXCLUDES(mu_) {
    std::vector<std::string> lines;
    {
      MutexLock lock(mu_);
      lines.swap(waiting_);
    }
    for (const std::string& line : lines) ShowErrorBox(line);
  }

 protected:
  int_type overflow(int_type c) override EXCLUDES(mu_) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::string shown;
    {
      MutexLock lock(mu_);
      if (traits_type::to_char_type(c) != '\n') {
        line_ += traits_type::to_char_type(c);
        return c;
      }
      if (held_) {
        waiting_.push_back(line_);
      } else {
        shown = line_;
      }
      line_.clear();
    }
    if (!shown.empty()) ShowErrorBox(shown);
    return c;
  }

 private:
  Mutex mu_;
  std::string line_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
  std::vector<std::string> waiting_ GUARDED_BY(mu_);
};

// How often the main window looks for lines of the lanes to show and for lanes that ended.
constexpr uint32_t kLanesLookMs = 250;

bool Has(const std::vector<std::string>& args, const char* option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

const char kConsoleHelp[] =
    "\n"
    "On Windows:\n"
    "  --console      write errors to the console the program was started from\n"
    "                 instead of showing them in a message box; --check, --help,\n"
    "                 --version and --trace always write there. The single-instance\n"
    "                 lock is the named mutex \"Kestovar\".\n";

}  // namespace

int RunShell(const std::vector<std::string>& all_args) {
  std::vector<std::string> args;
  for (const std::string& a : all_args) {
    if (a != "--console") args.push_back(a);
  }
  const bool console = args.size() != all_args.size() || Has(args, "--check") ||
                       Has(args, "--help") || Has(args, "--version") || Has(args, "--trace");
  MessageBoxBuffer boxes;
  MessageBoxBuffer* held_boxes = console ? nullptr : &boxes;
  // With the console there is nothing to show the window on: it only carries the timer.
  const PollingLoop window_loop = [console, held_boxes](Clock&, StopSignal& stop,
                                                        const CycleRunner& cycle,
                                                        uint32_t time2read_ms) {
    RunMainWindow(console, time2read_ms, stop, [&cycle, held_boxes] {
      if (held_boxes != nullptr) held_boxes->Hold();
      const bool go_on = cycle() != CycleEnd::kStopped;
      if (held_boxes != nullptr) held_boxes->Release();  // the timer is off until this returns
      return go_on;
    });
    return RunEnd::kStopped;  // a stop or the window closed: the orderly end either way
  };
  // With Parallel the lanes run on their own threads: the window has no polling timer, only one
  // that shows their error lines and ends the loop once every lane has ended.
  const LanesWait lanes_wait = [console, held_boxes](StopSignal& stop,
                                                     const std::function<bool()>& all_ended) {
    if (held_boxes != nullptr) held_boxes->Hold();
    RunMainWindow(console, kLanesLookMs, stop, [held_boxes, &all_ended] {
      if (held_boxes != nullptr) held_boxes->Show();
      return !all_ended();
    });
    stop.Request();  // the window closed, or a stop: every lane ends at its next exchange
    if (held_boxes != nullptr) held_boxes->Release();
  };
  if (console) {
    UseParentConsole();
    const int code = RunProgram(args, std::cout, std::cerr, window_loop, lanes_wait);
    if (code == kExitOk && Has(args, "--help")) std::cout << kConsoleHelp << std::flush;
    return code;
  }
  std::ostream errors(&boxes);
  return RunProgram(args, std::cout, errors, window_loop, lanes_wait);
}

}  // namespace kestovar
