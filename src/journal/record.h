#pragma once
// The journal's records: what happened to one attempt at registering one receipt file, each
// written before the step it announces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace kestovar {

// What a record announces.
enum class RecordType {
  kBegun,    // the receipt is about to be begun: its lines are sent next
  kPayment,  // a part payment is about to be keyed: what the register holds can no longer be
             // voided whole by clearing until its sum is 0
  kRead,     // every line was sent; the sums are compared next, with the total they must show
  kClose,    // the close is about to be sent, with the total the register must show
  kOutcome,  // how the attempt ended
  kHold,     // the file is held back until it changes or an operator releases it
  kRelease,  // a hold ends (the operator, or the file changed or went)
  kNote,     // the journal itself: writable again after a failure
};

// How an attempt ended.
enum class Result { kCompleted, kGivenUp, kHeld };

// One record; only the fields of its type are written.
struct JournalRecord {
  RecordType type = RecordType::kNote;
  std::string attempt;     // the attempt it belongs to, unique in the journal
  int64_t time_ms = 0;     // wall clock, ms since 1970 (UTC)
  int register_index = 0;  // begun, payment, read, close, outcome, hold: 1..10
  std::string port;        // begun: "COM3"
  std::string ident;       // begun: the register's identity reply, hex
  std::string file;        // begun, outcome, hold, release: the receipt file's path
  // begun, hold: the file's identity and version (FileStamp) as it was read; a hold of an older
  // run may have none (inode 0)
  uint64_t size = 0;       // its size
  int64_t mtime_ns = 0;    // its modification time, ns since 1970
  int64_t ctime_ns = 0;    // its change time, ns since 1970
  uint64_t device = 0;     // the device (volume) and inode (file index) it was found as
  uint64_t inode = 0;
  int64_t birth_ns = 0;    // its creation time where kept; 0: not known (or an older record)
  std::string sha256;      // begun, outcome, hold, release: the content's digest
  uint32_t total = 0;      // read, close: ReceiptTotal, hundredths
  bool paid = false;       // read, close: PaymentFlag, so the close is KEY_CLOSE_ALT
  Result result = Result::kGivenUp;  // outcome
  std::string reason;      // outcome (given up, held), hold, release ("operator", "changed",
                           // "removed"), note
  bool left_open = false;  // outcome: a receipt may be left open on the register
  // outcome: what it left is being cleared off the register: its own register judges nothing
  // more of it (a sum of 0 then is the clearing's, not its close's)
  bool clearing = false;
  // outcome, hold: the receipt is on the register (its close took effect) although the file was
  // not deleted; such a hold is never released by the operator
  bool registered = false;
  int64_t begun_ms = 0;    // outcome: when the attempt was begun
  // outcome: from the identity probe to the delete or the give-up, on the monotonic clock (none:
  // judged by a later start); lines handed on; requests written from the probe on.
  std::optional<int64_t> duration_ms;
  std::optional<uint64_t> lines;
  std::optional<uint64_t> exchanges;
  // note: the head of a journal file ends here, after this many restated records.
  std::optional<uint64_t> restated;
};

// The record as one JSON line, without its line end.
std::string EncodeRecord(const JournalRecord& record);

// The record a line holds; nullopt when the line is not a record of this format.
std::optional<JournalRecord> DecodeRecord(std::string_view line);

// "2026-12-22T09:36:34.120Z" for a wall-clock moment in ms since 1970.
std::string FormatUtc(int64_t ms);

// The moment a --since TIME names: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS"
// (a space in place of the T, and a trailing Z, are accepted), in UTC; nullopt for anything else.
std::optional<int64_t> ParseUtc(std::string_view text);

// The name a result is written under: "completed", "given up", "held back".
const char* ResultName(Result result);

// The file's identity and version a begun or hold record carries.
FileStamp StampOf(const JournalRecord& record);
void SetStamp(JournalRecord* record, const FileStamp& stamp);

}  // namespace kestovar
