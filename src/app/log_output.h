#pragma once
// The driver's stderr: every line whole and flushed, and, when stderr is the journal, each with
// the syslog priority of what it tells, so the journal tells errors from a healthy driver's news.
#include <ostream>
#include <string>

#include "jobs/report.h"

namespace kestovar {

// Syslog priorities of the lines.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// The priority a reported line goes with.
LogPriority PriorityOf(LineKind kind);

class LogOutput {
 public:
  // Writes to `err`; `journal`: prefix each line with "<N>".
  LogOutput(std::ostream& err, bool journal) : err_(err), journal_(journal) {}

  // One line (no newline in it), then the newline, flushed.
  void Line(LogPriority priority, const std::string& line);

  // Several lines, each ended by '\n' (the status block), each with the prefix.
  void Block(LogPriority priority, const std::string& text);

 private:
  std::ostream& err_;
  bool journal_;
};

}  // namespace kestovar
