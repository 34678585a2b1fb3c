#pragma once
// An ini file read the way the Windows profile functions read one, so a configuration written for
// either platform means the same on both. Pure text processing: the caller reads the file.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovar {

// One key's value as the profile rules give it, and where it was written.
struct IniEntry {
  std::string value;  // trimmed, outer matching quotes removed
  long line = 0;      // 1-based line number in the text
};

// A line the profile rules pass over without a word: a repeated section or key, a key before any
// section, a header without its "]", a line that is neither a key nor a comment.
struct IniNote {
  long line = 0;
  std::string text;  // what happened to the line, for a warning
};

// A section as written, with its keys in the order written (for the configuration check).
struct IniSectionView {
  std::string name;  // as written, trimmed
  long line = 0;     // the header's line; 0 when the section came from the profile service
  std::vector<std::pair<std::string, IniEntry>> keys;  // (name as written, entry)
};

class IniFile {
 public:
  // An empty file: every lookup misses.
  IniFile() = default;

  // Reads `text`: "[Section]" lines open a section, "key = value" lines fill it; lines that start
  // with ";" (after spaces) and lines without "=" are passed over; LF or CR LF line ends. Names
  // are trimmed and compared ASCII case-insensitively. Never fails: what cannot be read is passed
  // over, as the profile functions do.
  static IniFile Parse(std::string_view text);

  // Adds a key found by other means (the OS's profile service): names are trimmed and lower-cased
  // as Parse does; a key already in the section is kept, as the first occurrence wins.
  void Add(std::string_view section, std::string_view key, IniEntry entry);

  // The value of `key` in `section`, or nullopt when the key is not there.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // The same with the line it came from; nullptr when the key is not there. Valid while the
  // IniFile lives.
  const IniEntry* Find(std::string_view section, std::string_view key) const;

  // Every section with its keys, in the order first seen.
  std::vector<IniSectionView> Sections() const;

  // The lines Parse passed over, in line order.
  const std::vector<IniNote>& notes() const { return notes_; }

  // Replaces the notes (the Windows reader takes them from Parse of the same text).
  void set_notes(std::vector<IniNote> notes) { notes_ = std::move(notes); }

  // Sets the header line of a section already added (the Windows reader takes it from Parse);
  // nothing when there is no such section.
  void SetSectionLine(std::string_view section, long line);

 private:
  struct Key {
    std::string name;     // lower case
    std::string written;  // as written, trimmed
    IniEntry entry;
  };
  struct Section {
    std::string name;     // lower case
    std::string written;  // as written, trimmed
    long line = 0;
    std::vector<Key> keys;
  };

  std::vector<Section> sections_;
  std::vector<IniNote> notes_;
};

}  // namespace kestovar
