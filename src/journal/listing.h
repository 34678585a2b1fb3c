#pragma once
// What `kestovar --journal` prints: one line per receipt attempt, from the journal's records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "journal/record.h"

namespace kestovar {

// One attempt as the listing shows it.
struct ReceiptLine {
  std::string attempt;
  int64_t begun_ms = 0;
  int register_index = 0;
  std::string port;
  std::string file;
  std::optional<uint32_t> total;    // from the close record; none: no close was announced
  std::optional<Result> result;     // none: the journal holds no outcome
  std::string reason;
  std::optional<int64_t> ended_ms;  // the outcome's time
  bool released = false;            // a hold of it was released since
  // A hold of it: whether its receipt is on the register (the file was not deleted; the
  // operator removes it) or may be (the operator checks the tape, then releases it).
  std::optional<bool> hold_registered;
};

// The attempts in the order they were begun; restated copies of a record count once. Only those
// begun at or after since_ms, when given.
std::vector<ReceiptLine> SummariseReceipts(const std::vector<JournalRecord>& records,
                                           std::optional<int64_t> since_ms);

// "2026-12-22T09:36:34.120Z KA1 /srv/ka1/r17.bon 12.34 completed 1.8 s"; the outcome of an
// attempt without one is "no outcome (the driver ended meanwhile)"; a reason follows a colon.
std::string FormatReceiptLine(const ReceiptLine& line);

// The same as a JSON object on one line.
std::string FormatReceiptJson(const ReceiptLine& line);

}  // namespace kestovar
