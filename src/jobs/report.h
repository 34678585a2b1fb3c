#pragma once
// Error lines for the operator: one line each, "kestovar: KA<n> (COM<c>): <file>:<line>: <message>",
// with only the parts that apply. A message repeated for the same register is said once. Lanes
// share one reporter: its lines are whole and never interleave.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "journal/summary.h"  // FormatMoney
#include "platform/mutex.h"

namespace kestovar {

// What a line is: an error the operator must see (the Windows desktop shows it in a message box),
// or the driver's own reason for a failed receipt, which only goes where every line goes (stderr,
// the log); a warning about the configuration, or a healthy driver's news (start-up, a registered
// receipt, a register back, the stop), which go there too. In the journal each kind has its
// syslog priority.
enum class LineKind { kError, kReason, kWarning, kNotice };

// Where an error happened; empty parts are left out of the line.
struct ErrorPlace {
  int register_index = 0;  // 0: no register is being served
  std::string port;        // "COM3"
  std::string file;        // path of the receipt file
  long line = 0;           // 1-based line number in the file; 0: none
};

// How the operator's lines carry bytes that are not UTF-8 (a file name in Windows-1251).
enum class LineText {
  kBytes,  // as they are (Windows: the ANSI code page its message boxes and log read)
  kUtf8,   // read as Windows-1251, so the line is valid UTF-8 text; when the place's file is
           // not UTF-8, its raw bytes follow the message in hex
};

// `text` with its control bytes (a newline, an escape) shown as \xNN, so that a name put into an
// output line keeps it one line and carries no terminal controls; in UTF-8 text (kUtf8) the C1
// controls too.
std::string Printable(const std::string& text, LineText form = LineText::kBytes);

// The same for each line of a text of several, each ended by '\n' (kept).
std::string PrintableLines(const std::string& text);

// An output line as the operator reads it: with kUtf8, bytes that are not UTF-8 read as
// Windows-1251 first (TextOf), then Printable.
std::string PrintableText(const std::string& text, LineText form);

// The line the operator sees for an error at a place; control bytes (a newline in a file name,
// an escape in a line's field) appear as \xNN, so it is always one line.
std::string FormatErrorLine(const ErrorPlace& place, const std::string& message,
                            LineText text = LineText::kBytes);

// Safe to use from several threads: each call hands one whole line to the sink, one call at a
// time.
class ErrorReporter {
 public:
  // Where each line goes, with its kind.
  using KindSink = std::function<void(const std::string& line, LineKind kind)>;

  // Every line goes to `sink` (the program writes it to stderr), whatever its kind.
  explicit ErrorReporter(std::function<void(const std::string&)> sink, LineText text = LineText::kBytes)
      : text_(text), sink_([s = std::move(sink)](const std::string& line, LineKind) { s(line); }) {}
  explicit ErrorReporter(KindSink sink, LineText text = LineText::kBytes)
      : text_(text), sink_(std::move(sink)) {}

  // Reports always (start-up, usage, things that do not repeat).
  void Report(const ErrorPlace& place, const std::string& message,
              LineKind kind = LineKind::kError) EXCLUDES(mu_);

  // Reports unless this register's last reported line was the same.
  void ReportOnce(const ErrorPlace& place, const std::string& message,
                  LineKind kind = LineKind::kError) EXCLUDES(mu_);

  // The register completed a receipt: its next failure is reported even if it repeats.
  void Completed(int register_index) EXCLUDES(mu_);

  // A warning, always: "kestovar: <place>: warning: <message>".
  void Warn(const ErrorPlace& place, const std::string& message) EXCLUDES(mu_);

  // A healthy driver's line, always, in the error line's format.
  void Notice(const ErrorPlace& place, const std::string& message) EXCLUDES(mu_);

 private:
  const LineText text_;
  Mutex mu_;
  // Called with mu_ held, so lines from several lanes come one after the other.
  const KindSink sink_;
  std::map<int, std::string> last_ GUARDED_BY(mu_);
};

}  // namespace kestovar
