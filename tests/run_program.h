#pragma once
// Runs a built program in a child process for end-to-end tests: its arguments and environment,
// its stdout and stderr collected, signals sent to it, its exit awaited with a deadline.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestovar::testing {

struct ProgramResult {
  bool exited = false;     // ended by exit (not by a signal, not killed at the deadline)
  int code = -1;           // the exit status when exited
  int signal = 0;          // the signal that ended it, when one did
  bool timed_out = false;  // the deadline passed and the child was killed
  int64_t ms = 0;          // from the Wait call (or the start, for RunToEnd) to the exit
  std::string out, err;
};

class ChildProgram {
 public:
  // Starts `path` with `args`; `env` entries "NAME=VALUE" are added to (or replace those of) the
  // test's own environment. stdin is /dev/null. Throws std::runtime_error when it cannot start.
  ChildProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProgram();  // kills and reaps a child still running
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Collects output until stderr holds `text`, the child closes its outputs, or timeout_ms
  // passes; true when the text was seen.
  bool WaitForErr(const std::string& text, int64_t timeout_ms);

  // Sends a signal to the child.
  void Signal(int sig);

  // Collects output until the child exits, killing it once timeout_ms has passed.
  ProgramResult Wait(int64_t timeout_ms);

  const std::string& err() const { return err_; }

 private:
  // Reads what is ready on the outputs, waiting at most until deadline_ms (monotonic).
  void Pump(int64_t deadline_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
};

// Starts the program and waits for its end (deadline timeout_ms).
ProgramResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, int64_t timeout_ms = 10'000);

// Milliseconds on the monotonic clock.
int64_t NowMs();

}  // namespace kestovar::testing
