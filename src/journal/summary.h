#pragma once
// One receipt attempt summed up: what `kestovar --journal` shows of it, a line of text or an
// object of JSON, and what a result file tells the sales application. The one place these
// fields and their words are defined.
#include <cstdint>
#include <optional>
#include <string>

#include "journal/record.h"

namespace kestovar {

// What happened to one attempt at registering one receipt file.
struct ReceiptSummary {
  std::string attempt;      // the attempt's name, unique in the journal
  std::string file;         // the receipt file's path, its bytes as the OS gave them
  int register_index = 0;   // the register's own number, [KAn]
  std::string port;         // "COM3"
  std::string identity;     // the register's identity reply, hex
  std::optional<Result> outcome;  // none: not ended (it is being registered, or the driver ended
                                  // meanwhile and its next start judges it)
  std::string reason;       // why not registered
  std::optional<uint32_t> total;      // hundredths: the total the register must show, once
                                      // every line was sent (read, close)
  std::optional<uint64_t> lines;      // lines of the file handed on to the register
  std::optional<uint64_t> exchanges;  // requests written, from the identity probe on
  int64_t begun_ms = 0;               // wall clock, ms since 1970 (UTC)
  std::optional<int64_t> ended_ms;    // when the outcome was written
  std::optional<int64_t> duration_ms;  // from the identity probe to the delete or the give-up,
                                       // on the monotonic clock; none for an attempt a later
                                       // start judged
  bool released = false;    // a hold of it was released since (by the operator, or the file
                            // changed or went)
  // A hold of it: whether its receipt is on the register (the file could not be deleted: the
  // operator removes it, a release is refused) or may be (the operator checks the tape first).
  std::optional<bool> hold_registered;
};

// The word for an outcome: "registered", "given up", "held"; "pending" for none.
const char* OutcomeWord(const std::optional<Result>& outcome);

// The summary an attempt's begun record starts.
ReceiptSummary SummaryOfBegun(const JournalRecord& begun);

// Adds what a later record of the same attempt says (read, close: the total; outcome; release).
void AddToSummary(ReceiptSummary& summary, const JournalRecord& record);

// Hundredths as the operator reads an amount: "12.34", "0.05".
std::string FormatMoney(uint32_t hundredths);

// "1.8 s": a duration in tenths of a second, as every line of the driver gives it.
std::string FormatDuration(int64_t ms);

// One line: begun time, register, file, total, outcome, duration, then a reason after a colon:
// "2026-12-22T09:36:34.120Z KA1 /srv/ka1/r17.bon 12.34 registered 1.8 s". The file is shown as
// text (TextOf) when `text` is set, else as its bytes; a total or duration not known is "-".
std::string ReceiptSummaryLine(const ReceiptSummary& summary, bool text);

// The same as one JSON object on one line, valid UTF-8 whatever the name's bytes: "begun",
// "register", "port", "identity", "file" (as text), "file_hex" (the raw bytes, only when they
// are not UTF-8), "total", "outcome", "reason", "lines", "exchanges", "ended", "duration_ms",
// "attempt", "released", "hold" ("registered" or "unknown"); a field not known (or false, or an
// empty reason) is left out.
std::string ReceiptSummaryJson(const ReceiptSummary& summary);

}  // namespace kestovar
