/*
 * Builds up one attempt's summary and renders it as a text line or as JSON. SummaryOfBegun starts
 * it, AddToSummary folds in later records in journal order, and both renderers take the outcome's
 * wording from OutcomeWord. Optional fields separate unknown from zero: the text line prints a
 * dash for a missing total, while JSON leaves the key out.
 */
#include "journal/summary.h"

#include "journal/json_line.h"
#include "journal/text.h"

namespace kestovar {
std::string FormatMoney(uint32_t hundredths) {
  // A remainder below 10 prints as one digit, so it is padded: 1205 gives 12 and "5", hence
  // "12.05".
  std::string cents = std::to_string(hundredths % 100);
  return std::to_string(hundredths / 100) + "." + (cents.size() < 2 ? "0" : "") + cents;
}

const char* OutcomeWord(const std::optional<Result>& outcome) {
  if (!outcome) return "pending";
  switch (*outcome) {
    case Result::kCompleted: return "registered";
    case Result::kHeld: return "held";
    case Result::kGivenUp: break;
  }
  return "given up";
}

ReceiptSummary SummaryOfBegun(const JournalRecord& begun) {
  ReceiptSummary s;
  s.attempt = begun.attempt;
  s.file = begun.file;
  s.register_index = begun.register_index;
  s.port = begun.port;
  s.identity = begun.ident;
  s.begun_ms = begun.time_ms;
  return s;
}

void AddToSummary(ReceiptSummary& s, const JournalRecord& r) {
  switch (r.type) {
    case RecordType::kRead:
      // A read only fills a gap, so a close's total stands whichever of the two is applied first.
      if (!s.total) s.total = r.total;
      break;
    case RecordType::kClose: s.total = r.total; break;
    case RecordType::kOutcome:
      // A later outcome replaces all of these, even with none: a duration from an earlier outcome
      // does not survive one that lacks it.
      s.outcome = r.result;
      s.reason = r.reason;
      s.ended_ms = r.time_ms;
      s.duration_ms = r.duration_ms;
      s.lines = r.lines;
      s.exchanges = r.exchanges;
      break;
    case RecordType::kRelease: s.released = true; break;
    case RecordType::kHold: s.hold_registered = r.registered; break;
    case RecordType::kBegun:
    case RecordType::kPayment:
    case RecordType::kNote: break;
  }
}

std::string FormatDuration(int64_t ms) {
  // Clamped because a negative remainder would put a second minus sign after the point. Tenths are
  // cut, not rounded: 1870 gives "1.8 s".
  if (ms < 0) ms = 0;
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string ReceiptSummaryLine(const ReceiptSummary& s, bool text) {
  std::string out = FormatUtc(s.begun_ms);
  out.append(" KA").append(std::to_string(s.register_index)).append(" ");
  out.append(text ? TextOf(s.file) : s.file).append(" ");
  out.append(s.total ? FormatMoney(*s.total) : std::string("-")).append(" ");
  out.append(OutcomeWord(s.outcome));
  if (s.hold_registered && !s.released) {
    out.append(*s.hold_registered ? " (on the register: remove the file)"
                                  : " (may be on the register: check its tape, then --release)");
  }
  if (s.released) out.append(" (released)");
  if (s.outcome) out.append(" ").append(s.duration_ms ? FormatDuration(*s.duration_ms) : "-");
  if (!s.reason.empty()) out.append(": ").append(text ? TextOf(s.reason) : s.reason);
  return out;
}

std::string ReceiptSummaryJson(const ReceiptSummary& s) {
  JsonObject o;
  o.Add("begun", FormatUtc(s.begun_ms));
  o.Add("register", int64_t{s.register_index});
  o.Add("port", s.port);
  o.Add("identity", s.identity);
  o.Add("file", TextOf(s.file));
  if (!IsUtf8(s.file)) o.Add("file_hex", HexOf(s.file));
  // Presence is tested, not the value, so a total of 0 is still written.
  if (s.total) o.Add("total", int64_t{*s.total});
  o.Add("outcome", std::string(OutcomeWord(s.outcome)));
  if (!s.reason.empty()) o.Add("reason", TextOf(s.reason));
  if (s.lines) o.Add("lines", static_cast<int64_t>(*s.lines));
  if (s.exchanges) o.Add("exchanges", static_cast<int64_t>(*s.exchanges));
  if (s.ended_ms) o.Add("ended", FormatUtc(*s.ended_ms));
  if (s.duration_ms) o.Add("duration_ms", *s.duration_ms);
  if (!s.attempt.empty()) o.Add("attempt", s.attempt);
  if (s.released) o.Add("released", true);
  // Written even after a release, beside "released"; the text line drops its hint then.
  if (s.hold_registered) o.Add("hold", std::string(*s.hold_registered ? "registered" : "unknown"));
  return FormatJsonLine(o);
}

}  // namespace kestovar
