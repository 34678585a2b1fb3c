/*
 * Reads a journal folder into records, plus notes on the lines left out. The folder is listed, the
 * numbered files are read in ascending order and the releases come last, with each text decoded
 * line by line. A bad line costs a note and reading goes on, while a folder or file that cannot be
 * read ends the whole read with *error set.
 */
#include "journal/reader.h"

#include <algorithm>
#include <cstdio>

namespace kestovar {

// Six digits are the least width, not the most: 1234567 is written in full. The longest name takes
// 8 + 20 + 6 characters and a terminator, 35 bytes of the 40.
std::string JournalFileName(uint64_t number) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "journal-%06llu.jsonl", static_cast<unsigned long long>(number));
  return buf;
}

std::optional<uint64_t> JournalFileNumber(std::string_view name) {
  constexpr std::string_view kHead = "journal-", kTail = ".jsonl";
  // The strict bound asks for at least one character between head and tail, and keeps the length
  // computed for digits from wrapping below zero.
  if (name.size() <= kHead.size() + kTail.size() || name.substr(0, kHead.size()) != kHead ||
      name.substr(name.size() - kTail.size()) != kTail) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  // Eighteen digits stay below the uint64_t limit, so the loop needs no overflow check.
  if (digits.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string JournalPath(const std::string& folder, const std::string& name) {
  // Adding a separator to an empty folder would turn a relative name into a path from the root.
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || last == '\\') return folder + name;
  // The separator the folder is written with (Windows takes either), else the system's.
  if (folder.find('\\') != std::string::npos) return folder + "\\" + name;
  if (folder.find('/') != std::string::npos) return folder + "/" + name;
  return folder + JournalSeparator() + name;
}

void ParseJournalText(std::string_view text, const std::string& path,
                      std::vector<JournalRecord>* records, std::vector<std::string>* notes) {
  size_t at = 0;
  long line = 0;
  while (at < text.size()) {
    // Counted before empty lines are skipped, so the notes give the line's true place in the file.
    ++line;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      notes->push_back("journal " + path + ":" + std::to_string(line) +
                       ": the last line was cut short (a crash while it was written); ignored");
      return;
    }
    const std::string_view one = text.substr(at, end - at);
    at = end + 1;
    if (one.empty()) continue;
    if (std::optional<JournalRecord> r = DecodeRecord(one)) {
      records->push_back(std::move(*r));
    } else {
      notes->push_back("journal " + path + ":" + std::to_string(line) +
                       ": not a record of this journal; ignored");
    }
  }
}

std::optional<size_t> JournalHeadEnd(std::string_view text) {
  uint64_t restated = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::optional<JournalRecord> r = DecodeRecord(text.substr(at, end - at));
    if (!r) return std::nullopt;
    at = end + 1;
    if (r->type == RecordType::kNote && r->restated) {
      // Two records followed by a note with restated = 2 make a whole head. A note without a count
      // does not close the head; it is counted like the other records.
      if (*r->restated != restated) return std::nullopt;
      return at;
    }
    ++restated;
  }
  return std::nullopt;
}

std::optional<JournalNames> ListJournal(JournalDisk& disk, const std::string& folder,
                                        std::string* error) {
  std::string why;
  const std::optional<std::vector<std::string>> names = disk.List(folder, &why);
  if (!names) {
    *error = "cannot list " + folder + ": " + why;
    return std::nullopt;
  }
  JournalNames out;
  for (const std::string& name : *names) {
    if (std::optional<uint64_t> n = JournalFileNumber(name)) out.numbers.push_back(*n);
    if (name == kReleasesFile) out.releases = true;
  }
  // Sorted by number because text order would put journal-1000000 before journal-999999.
  std::sort(out.numbers.begin(), out.numbers.end());
  return out;
}

bool ReadJournalFile(JournalDisk& disk, const std::string& folder, const std::string& name,
                     std::vector<JournalRecord>* records, std::vector<std::string>* notes,
                     std::string* error, uint64_t* whole) {
  const std::string path = JournalPath(folder, name);
  std::string why;
  const std::optional<std::string> text = disk.ReadWhole(path, &why);
  if (!text) {
    *error = "cannot read " + path + ": " + why;
    return false;
  }
  std::string_view done = *text;
  if (whole != nullptr) {
    // A line being written at this moment is read next time.
    const size_t end = text->rfind('\n');
    // The cut keeps the last line end: "a\nb" leaves 2 bytes, and text without a line end leaves
    // none. The unfinished piece never reaches ParseJournalText, so it gets no note.
    done = end == std::string::npos ? std::string_view() : done.substr(0, end + 1);
    *whole = done.size();
  }
  ParseJournalText(done, path, records, notes);
  return true;
}

std::optional<JournalContent> ReadJournal(JournalDisk& disk, const std::string& folder,
                                          std::string* error) {
  const std::optional<JournalNames> names = ListJournal(disk, folder, error);
  if (!names) return std::nullopt;
  JournalContent c;
  c.numbers = names->numbers;
  for (uint64_t n : c.numbers) {
    // No size is asked for here, so an unfinished last line of a numbered file does get its note.
    if (!ReadJournalFile(disk, folder, JournalFileName(n), &c.records, &c.notes, error)) return std::nullopt;
  }
  if (names->releases &&
      !ReadJournalFile(disk, folder, kReleasesFile, &c.records, &c.notes, error, &c.releases_size)) {
    return std::nullopt;
  }
  return c;
}

}  // namespace kestovar
