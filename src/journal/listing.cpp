#include "journal/listing.h"

#include <map>

#include "journal/json_line.h"

namespace kestovar {
namespace {

std::string Money(uint32_t hundredths) {
  std::string cents = std::to_string(hundredths % 100);
  return std::to_string(hundredths / 100) + "." + (cents.size() < 2 ? "0" : "") + cents;
}

std::string Seconds(int64_t ms) {
  if (ms < 0) ms = 0;
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

std::vector<ReceiptLine> SummariseReceipts(const std::vector<JournalRecord>& records,
                                           std::optional<int64_t> since_ms) {
  std::vector<ReceiptLine> lines;
  std::map<std::string, size_t> at;  // attempt -> index in lines
  for (const JournalRecord& r : records) {
    if (r.type == RecordType::kBegun) {
      if (at.count(r.attempt) != 0) continue;
      at[r.attempt] = lines.size();
      ReceiptLine l;
      l.attempt = r.attempt;
      l.begun_ms = r.time_ms;
      l.register_index = r.register_index;
      l.port = r.port;
      l.file = r.file;
      lines.push_back(l);
      continue;
    }
    auto it = at.find(r.attempt);
    if (it == at.end()) continue;  // its begun record was rotated away
    ReceiptLine& l = lines[it->second];
    if (r.type == RecordType::kClose) l.total = r.total;
    if (r.type == RecordType::kOutcome) {
      l.result = r.result;
      l.reason = r.reason;
      l.ended_ms = r.time_ms;
    }
    if (r.type == RecordType::kRelease) l.released = true;
    if (r.type == RecordType::kHold) l.hold_registered = r.registered;
  }
  if (!since_ms) return lines;
  std::vector<ReceiptLine> out;
  for (ReceiptLine& l : lines) {
    if (l.begun_ms >= *since_ms) out.push_back(std::move(l));
  }
  return out;
}

std::string FormatReceiptLine(const ReceiptLine& l) {
  std::string out = FormatUtc(l.begun_ms) + " KA" + std::to_string(l.register_index) + " " + l.file +
                    " " + (l.total ? Money(*l.total) : std::string("-")) + " ";
  if (!l.result) {
    out += "no outcome (the driver ended meanwhile)";
  } else {
    out += ResultName(*l.result);
    if (l.hold_registered && !l.released) {
      out += *l.hold_registered ? " (on the register: remove the file)"
                                : " (may be on the register: check its tape, then --release)";
    }
    if (l.released) out += " (released)";
    if (l.ended_ms) out += " " + Seconds(*l.ended_ms - l.begun_ms);
    if (!l.reason.empty()) out += ": " + l.reason;
  }
  return out;
}

std::string FormatReceiptJson(const ReceiptLine& l) {
  JsonObject o;
  o.Add("time", FormatUtc(l.begun_ms));
  o.Add("attempt", l.attempt);
  o.Add("register", int64_t{l.register_index});
  o.Add("port", l.port);
  o.Add("file", l.file);
  if (l.total) o.Add("total", int64_t{*l.total});
  o.Add("outcome", std::string(l.result ? ResultName(*l.result) : "none"));
  if (!l.reason.empty()) o.Add("reason", l.reason);
  if (l.ended_ms) o.Add("duration_ms", *l.ended_ms - l.begun_ms);
  if (l.hold_registered) o.Add("hold", std::string(*l.hold_registered ? "registered" : "unknown"));
  if (l.released) o.Add("released", true);
  return FormatJsonLine(o);
}

}  // namespace kestovar
