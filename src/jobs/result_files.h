#pragma once
// The sales application's answer for each receipt file: with [KAn] Results=FOLDER, a small JSON
// object in FOLDER named after the receipt file with ".json" added (r17.bon -> r17.bon.json),
// the fields of `kestovar --journal --json` (ReceiptSummaryJson), written whole under its name at
// every outcome, over an earlier answer of the same file.
#include <map>
#include <string>

#include "config/state.h"
#include "jobs/report.h"
#include "journal/summary.h"
#include "platform/mutex.h"

namespace kestovar {

// The path of the answer to the receipt file `file` of a register whose Results is `results`
// (with its separator); empty when there is no results folder.
std::string ResultPath(const std::string& results, const std::string& file);

// Safe to use from several lanes at once.
class ResultFiles {
 public:
  // Failures are reported through `reporter`: once for a register while they repeat, and a line
  // when its answers are written again.
  explicit ResultFiles(ErrorReporter& reporter) : reporter_(reporter) {}

  // Writes the answer `summary` for its file into the results folder of `reg` (register number
  // `number`, on `port`); nothing without one. False when it could not be written (reported).
  bool Write(const KAP& reg, int number, const std::string& port, const ReceiptSummary& summary) EXCLUDES(mu_);

 private:
  ErrorReporter& reporter_;
  Mutex mu_;
  std::map<int, std::string> failing_ GUARDED_BY(mu_);  // by register: the failure last reported
};

}  // namespace kestovar
