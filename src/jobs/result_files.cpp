/*
 * Writes one JSON answer per receipt summary and boils repeated write failures down to few
 * reports. Write builds the path and replaces the file before it takes the lock. Under mu_ it then
 * compares the outcome with the register's last failure to decide what to say, and it reports
 * after the lock is released.
 */
#include "jobs/result_files.h"

#include "platform/paths.h"
#include "platform/replace_file.h"

namespace kestovar {

std::string ResultPath(const std::string& results, const std::string& file) {
  if (results.empty()) return "";
  const size_t sep = file.find_last_of(PathSeparators());
  // Only the last path part is kept: with '/' as separator, "in/r17.bon" and results "out/" give
  // "out/r17.bon.json".
  return results + (sep == std::string::npos ? file : file.substr(sep + 1)) + ".json";
}

bool ResultFiles::Write(const KAP& reg, int number, const std::string& port, const ReceiptSummary& summary) {
  const std::string path = ResultPath(reg.Results, summary.file);
  if (path.empty()) return true;
  const std::optional<std::string> why = ReplaceWholeFile(path, ReceiptSummaryJson(summary) + "\n");
  bool report = false;
  bool again = false;
  {
    MutexLock lock(mu_);
    const auto it = failing_.find(number);
    if (why) {
      // The OS reason names the temporary file: the same trouble reads the same for every file.
      report = it == failing_.end() || it->second != *why;
      failing_[number] = *why;
    } else if (it != failing_.end()) {
      // With the entry gone, the next failure counts as new even when its reason is the same.
      failing_.erase(it);
      again = true;
    }
  }
  if (report) {
    reporter_.Report(ErrorPlace{number, port, summary.file, 0}, "cannot write its result file: " + *why);
  } else if (again) {
    reporter_.Report(ErrorPlace{number, port, "", 0}, "result files are written again in " + reg.Results,
                     LineKind::kReason);
  }
  return !why;
}

}  // namespace kestovar
