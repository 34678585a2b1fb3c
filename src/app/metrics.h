#pragma once
// The metrics file ([General] MetricsFile=): what the driver has done and how its registers are,
// in the Prometheus text format, for the node exporter's textfile collector. Rewritten whole, by
// rename, after every receipt and at least every minute.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/status.h"
#include "jobs/report.h"
#include "platform/mutex.h"

namespace kestovar {

// A reason's class, the label the metrics count it under ("no_answer", "port_error",
// "content_error", "busy", "sums_differ", "close_unknown", "not_deleted", "file_changed",
// "wrong_register", "refused", "journal", "attempts", "register_error", "other"): few and fixed,
// so that a message naming a sum or a file never makes a series of its own.
std::string ReasonClass(const std::string& reason);

// The receipts the driver registered and gave up since it started, by register number; kept for
// the whole run (reloads included). Safe for several threads (lanes count from theirs).
class MetricsCounts {
 public:
  // One receipt's outcome on register `number`, ended at monotonic `at_ms`.
  void Count(int number, const ReceiptOutcome& outcome) EXCLUDES(mu_);

  struct Totals {
    std::map<int, uint64_t> registered;                             // by register
    std::map<std::pair<int, std::string>, uint64_t> given_up;       // by register and reason class
    std::optional<int64_t> last_registered_ms;                      // monotonic; none yet
  };
  Totals Get() const EXCLUDES(mu_);

  // Set once a count changed, cleared by TakeChanged(): the next sleep writes the file.
  bool TakeChanged() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  Totals totals_ GUARDED_BY(mu_);
  bool changed_ GUARDED_BY(mu_) = false;
};

// Everything one metrics file shows.
struct MetricsSnapshot {
  std::vector<RegisterStatus> registers;  // the registers as the status gathers them
  MetricsCounts::Totals totals;
  int64_t now_ms = 0;                     // monotonic, the clock of the totals and outcomes
  int64_t started_ms = 0;                 // when the driver started (monotonic)
  std::optional<bool> journal_writable;   // none: no journal
};

// The file's text: "# HELP" and "# TYPE" before each family, one sample a line, no timestamps
// (the textfile collector refuses them), the last line ended by '\n'. Families:
//   kestovar_build_info{version}                                  gauge 1
//   kestovar_registers                                            gauge
//   kestovar_receipts_registered_total{register,port}             counter, every register
//   kestovar_receipts_given_up_total{register,port,reason}        counter
//   kestovar_receipts_held{register,port,reason}                  gauge, files held back now
//   kestovar_register_up{register,port}                           gauge, 1: it answers
//   kestovar_register_port_error{register,port}                   gauge, 1: its port cannot be opened
//   kestovar_seconds_since_last_receipt                           gauge, since start before the first
//   kestovar_journal_writable                                     gauge (only with a journal)
std::string FormatMetrics(const MetricsSnapshot& snapshot);

// Keeps the file at `path`: Write replaces it; a failure is reported once, until it works again.
class MetricsFile {
 public:
  MetricsFile(std::string path, ErrorReporter& reporter) : path_(std::move(path)), reporter_(reporter) {}

  // Whether a write is due at `now_ms`: never written, or every_ms passed since the last.
  bool Due(int64_t now_ms, int64_t every_ms) const EXCLUDES(mu_);

  // Replaces the file with `text` (made by the caller); at `now_ms`.
  void Write(const std::string& text, int64_t now_ms) EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  ErrorReporter& reporter_;
  mutable Mutex mu_;
  std::optional<int64_t> written_ms_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;
};

inline constexpr int64_t kMetricsEveryMs = 60'000;

}  // namespace kestovar
