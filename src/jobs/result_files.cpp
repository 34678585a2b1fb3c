#include "jobs/result_files.h"

#include "platform/paths.h"
#include "platform/replace_file.h"

namespace kestovar {

std::string ResultPath(const std::string& results, const std::string& file) {
  if (results.empty()) return "";
  const size_t sep = file.find_last_of(PathSeparators());
  return results + (sep == std::string::npos ? file : file.substr(sep + 1)) + ".json";
}

bool ResultFiles::Write(const KAP& reg, int number, const std::string& port, const ReceiptSummary& summary) {
  const std::string path = ResultPath(reg.Results, summary.file);
  if (path.empty()) return true;
  const std::optional<std::string> why = ReplaceWholeFile(path, ReceiptSummaryJson(summary) + "\n");
  if (!why) return true;
  reporter_.ReportOnce(ErrorPlace{number, port, summary.file, 0}, "cannot write its result file: " + *why);
  return false;
}

}  // namespace kestovar
