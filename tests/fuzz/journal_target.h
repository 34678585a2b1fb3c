#pragma once
// Fuzz target: a journal file of arbitrary bytes, as a start reads it: its records (torn lines,
// damaged lines, huge fields), the state they add up to, a rotation's head restating it, and
// the listing made of it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "journal/json_line.h"
#include "journal/listing.h"
#include "journal/reader.h"
#include "journal/record.h"
#include "journal/text.h"
#include "journal/writer.h"
#include "memory_journal_disk.h"

namespace kestovar::fuzz {

// What a start knows of a journal: its live holds and its pending attempts.
inline std::string KnownBy(ReceiptJournal& journal, std::string* holds) {
  holds->clear();
  for (const auto& [attempt, hold] : journal.Holds()) *holds += EncodeRecord(hold) + "\n";
  std::string pending;
  for (const PendingAttempt& p : journal.TakePending()) {
    pending += p.begun.attempt + " " + std::to_string(static_cast<int>(p.kind)) + " " + std::to_string(p.total) + "\n";
  }
  return pending;
}

// Returns nullptr when every rule held, else what broke: every line is a record or a note (a
// record written again reads back the same, and writes the same once more); each attempt's
// summary is valid UTF-8 JSON that reads back; a start over the file succeeds, and after a
// rotation with the file itself gone, the next start knows the same holds, and its pending
// attempts stay as they are through another rotation.
inline const char* FuzzJournal(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<JournalRecord> records;
  std::vector<std::string> notes;
  ParseJournalText(text, "/j/journal-000001.jsonl", &records, &notes);
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (records.size() + notes.size() > lines) return "more records and notes than lines";
  for (const JournalRecord& r : records) {
    const std::string once = EncodeRecord(r);
    if (once.find('\n') != std::string::npos) return "a record written on more than one line";
    const std::optional<JournalRecord> back = DecodeRecord(once);
    if (!back) return "a record written is not read back";
    if (EncodeRecord(*back) != once) return "a record read back is written differently";
  }
  ReceiptListing listing({});
  for (const JournalRecord& r : records) listing.Add(r);
  for (const ReceiptSummary& s : listing.Take()) {
    const std::string json = ReceiptSummaryJson(s);
    if (!IsUtf8(json)) return "a summary is not valid UTF-8";
    if (!ParseJsonLine(json)) return "a summary is not one JSON object";
    if (!IsUtf8(ReceiptSummaryLine(s, true))) return "a listing line is not valid UTF-8";
  }

  MemoryJournalDisk disk;
  disk.folders.insert("/j");
  disk.files["/j/journal-000001.jsonl"] = text;
  int64_t now = 1766396194000;
  JournalLimits limits;
  limits.file_bytes = 1;  // every record begins a new file
  limits.keep_ms = 0;
  limits.keep_bytes = 0;
  const auto start = [&](std::unique_ptr<ReceiptJournal>* journal) {
    *journal = std::make_unique<ReceiptJournal>(disk, "/j", [&now] { return ++now; }, limits);
    std::string error;
    return (*journal)->Load(&error);
  };
  JournalRecord note;
  note.type = RecordType::kNote;
  note.reason = "fuzz";
  std::unique_ptr<ReceiptJournal> first;
  if (!start(&first)) return "a start over the file failed";
  std::string holds;
  KnownBy(*first, &holds);
  if (first->Write(note)) return "a record could not be written";
  disk.files.erase("/j/journal-000001.jsonl");
  first.reset();  // each start is a new process: the one before has ended, its lock with it
  std::unique_ptr<ReceiptJournal> second;
  if (!start(&second)) return "a start after a rotation failed";
  std::string holds_after;
  const std::string pending_after = KnownBy(*second, &holds_after);
  if (holds_after != holds) return "a rotation lost or changed a hold";
  if (second->Write(note)) return "a record could not be written after the rotation";
  second.reset();
  std::unique_ptr<ReceiptJournal> third;
  if (!start(&third)) return "a start after two rotations failed";
  std::string holds_third;
  if (KnownBy(*third, &holds_third) != pending_after || holds_third != holds) {
    return "a second rotation changed what the first restated";
  }
  return nullptr;
}

}  // namespace kestovar::fuzz
