/*
 * Writes the driver's stderr under one mutex and, when it is the journal, puts a priority such as
 * <3> before each line.
 */
#include "app/log_output.h"

namespace kestovar {

LogPriority PriorityOf(LineKind kind) {
  switch (kind) {
    case LineKind::kError:
    case LineKind::kReason: return LogPriority::kError;
    case LineKind::kWarning: return LogPriority::kWarning;
    case LineKind::kNotice: return LogPriority::kInfo;
  }
  return LogPriority::kError;
}

void LogOutput::Line(LogPriority priority, const std::string& line) {
  MutexLock lock(mu_);
  if (journal_) *err_ << '<' << static_cast<int>(priority) << '>';
  *err_ << line << '\n' << std::flush;
}

void LogOutput::Exclusive(const std::function<void()>& write) {
  MutexLock lock(mu_);
  write();
}

void LogOutput::Block(LogPriority priority, const std::string& text) {
  MutexLock lock(mu_);
  if (!journal_) {
    *err_ << text << std::flush;
    return;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still written with its prefix, and gets a newline. Two
    // lines a and b at kInfo come out as <6>a and <6>b.
    if (end == std::string::npos) end = text.size();
    *err_ << '<' << static_cast<int>(priority) << '>' << text.substr(start, end - start) << '\n';
    start = end + 1;
  }
  *err_ << std::flush;
}

}  // namespace kestovar
