/*
 * Turns a request line into a format and a format into a finished answer, keeping no state and
 * doing no reading or sending itself.
 */
#include "app/status_protocol.h"

#include "app/status_json.h"

namespace kestovar {

std::string StatusRequestLine(StatusFormat format) {
  return format == StatusFormat::kJson ? "status json\n" : "status\n";
}

std::optional<StatusFormat> ParseStatusRequest(std::string_view line) {
  // Drops one '\r' at most; the match after it is exact, so "Status" or "status " is refused.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == "status") return StatusFormat::kText;
  if (line == "status json") return StatusFormat::kJson;
  return std::nullopt;
}

std::string BadStatusRequestAnswer() {
  return "kestovar: not a status request (send \"status\" or \"status json\" and a newline)\n";
}

std::string AnswerStatusRequest(std::string_view line, const StatusSnapshot& snapshot,
                                const TimeOfDay& time_of_day, int64_t utc_now_ms) {
  const std::optional<StatusFormat> format = ParseStatusRequest(line);
  if (!format) return BadStatusRequestAnswer();
  // JSON takes its times from utc_now_ms, the text block from time_of_day; the other argument goes
  // unused.
  return *format == StatusFormat::kJson ? FormatStatusJson(snapshot, utc_now_ms)
                                        : FormatStatus(snapshot, time_of_day);
}

}  // namespace kestovar
