#pragma once
// Error lines for the operator: one line each, "kestovar: KA<n> (COM<c>): <file>:<line>: <message>",
// with only the parts that apply. A message repeated for the same register is said once.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kestovar {

// Where an error happened; empty parts are left out of the line.
struct ErrorPlace {
  int register_index = 0;  // 0: no register is being served
  std::string port;        // "COM3"
  std::string file;        // path of the receipt file
  long line = 0;           // 1-based line number in the file; 0: none
};

// The line the operator sees for an error at a place; control bytes (a newline in a file name,
// an escape in a line's field) appear as \xNN, so it is always one line.
std::string FormatErrorLine(const ErrorPlace& place, const std::string& message);

// What a line tells: the program gives each kind its syslog priority in the journal.
enum class LineKind {
  kError,    // something failed
  kWarning,  // a configuration the driver reads otherwise than it may look
  kNotice,   // a healthy driver's news: start-up, a registered receipt, a register back, stop
};

// Hundredths as the operator reads an amount: "12.34", "0.05".
std::string FormatMoney(uint32_t hundredths);

class ErrorReporter {
 public:
  // Every line goes to `sink` (the program writes it to stderr).
  explicit ErrorReporter(std::function<void(const std::string&)> sink)
      : sink_([s = std::move(sink)](LineKind, const std::string& line) { s(line); }) {}
  // The same with each line's kind.
  explicit ErrorReporter(std::function<void(LineKind, const std::string&)> sink)
      : sink_(std::move(sink)) {}

  // Reports always (start-up, usage, things that do not repeat).
  void Report(const ErrorPlace& place, const std::string& message);

  // Reports unless this register's last reported line was the same.
  void ReportOnce(const ErrorPlace& place, const std::string& message);

  // The register completed a receipt: its next failure is reported even if it repeats.
  void Completed(int register_index);

  // A warning, always: "kestovar: <place>: warning: <message>".
  void Warn(const ErrorPlace& place, const std::string& message);

  // A healthy driver's line, always, in the error line's format.
  void Notice(const ErrorPlace& place, const std::string& message);

 private:
  std::function<void(LineKind, const std::string&)> sink_;
  std::map<int, std::string> last_;
};

}  // namespace kestovar
