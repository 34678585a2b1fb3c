#pragma once
// Reading the journal folder: its numbered files in order, then the operator's releases.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/record.h"
#include "platform/journal_disk.h"

namespace kestovar {

// The file the operator's releases are appended to (by `kestovar --release`), beside the
// numbered journal files that only the driver writes.
inline constexpr const char* kReleasesFile = "releases.jsonl";

// "journal-000042.jsonl".
std::string JournalFileName(uint64_t number);

// The number of a journal file's name; nullopt for any other name.
std::optional<uint64_t> JournalFileNumber(std::string_view name);

// The folder joined with a name, by the separator the folder is written with.
std::string JournalPath(const std::string& folder, const std::string& name);

// The records of one file's text. A last line cut short (no line end: a crash while it was
// written) is left out with one note; a damaged line elsewhere is left out with a note too.
void ParseJournalText(std::string_view text, const std::string& path,
                      std::vector<JournalRecord>* records, std::vector<std::string>* notes);

// The folder's journal files by number, ascending, and whether it has a releases file.
struct JournalNames {
  std::vector<uint64_t> numbers;
  bool releases = false;
};

// nullopt with *error set when the folder cannot be listed.
std::optional<JournalNames> ListJournal(JournalDisk& disk, const std::string& folder,
                                        std::string* error);

// The records of one file of the folder (a journal file, or the releases file, whose last line
// being written now is read next time: its size read is returned in *whole). false with *error
// set when it cannot be read.
bool ReadJournalFile(JournalDisk& disk, const std::string& folder, const std::string& name,
                     std::vector<JournalRecord>* records, std::vector<std::string>* notes,
                     std::string* error, uint64_t* whole = nullptr);

// Where the head of a journal file's text ends: the byte after the note that closes its head
// (the restated records, as many as the note counts, then the note); nullopt when the head is not
// whole (cut short, damaged) or the file has none (written by a driver older than heads).
std::optional<size_t> JournalHeadEnd(std::string_view text);

// Everything the folder holds.
struct JournalContent {
  std::vector<JournalRecord> records;  // the journal files by number, then the releases
  std::vector<std::string> notes;      // what was left out, one line each
  std::vector<uint64_t> numbers;       // the journal files' numbers, ascending
  uint64_t releases_size = 0;          // bytes of the releases file read
};

// Reads the folder (a missing folder holds nothing); nullopt with *error set when it or one of
// its files cannot be read.
std::optional<JournalContent> ReadJournal(JournalDisk& disk, const std::string& folder,
                                          std::string* error);

}  // namespace kestovar
