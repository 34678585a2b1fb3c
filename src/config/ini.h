#pragma once
// An ini file read the way the Windows profile functions read one, so a configuration written for
// either platform means the same on both. Pure text processing: the caller reads the file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar {

// One key's value as the profile rules give it, and where it was written.
struct IniEntry {
  std::string value;  // trimmed, outer matching quotes removed
  long line = 0;      // 1-based line number in the text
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

 private:
  struct Key {
    std::string name;  // lower case
    IniEntry entry;
  };
  struct Section {
    std::string name;  // lower case
    std::vector<Key> keys;
  };

  std::vector<Section> sections_;
};

}  // namespace kestovar
