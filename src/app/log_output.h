#pragma once
// The driver's stderr: every line whole and flushed, and, when stderr is the journal, each with
// the syslog priority of what it tells, so the journal tells errors from a healthy driver's news.
// Lanes share it: error lines, trace lines and status blocks are written one writer at a time.
#include <functional>
#include <ostream>
#include <string>

#include "jobs/report.h"
#include "platform/mutex.h"

namespace kestovar {

// Syslog priorities of the lines.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// The priority a reported line goes with.
LogPriority PriorityOf(LineKind kind);

class LogOutput {
 public:
  // Writes to `err`; `journal`: prefix each line with "<N>".
  LogOutput(std::ostream& err, bool journal) : err_(&err), journal_(journal) {}

  // One line (no newline in it), then the newline, flushed.
  void Line(LogPriority priority, const std::string& line) EXCLUDES(mu_);

  // Several lines, each ended by '\n' (the status block), each with the prefix.
  void Block(LogPriority priority, const std::string& text) EXCLUDES(mu_);

  // Runs `write` (a shell's own writer of a line or a block) while no other writer runs.
  void Exclusive(const std::function<void()>& write) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::ostream* const err_ PT_GUARDED_BY(mu_);
  const bool journal_;
};

}  // namespace kestovar
