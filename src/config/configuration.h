#pragma once
// The configuration: the reading rules for integers, booleans and texts, and the loading of the
// register table from an ini file. Read once at start-up; nothing is written back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/errors.h"
#include "config/ini.h"
#include "config/state.h"

namespace kestovar {

// What the configuration sets besides the register table.
struct Settings {
  uint32_t Time2Read = 1000;  // ms from the end of one cycle to the start of the next; 0: never
  bool Parallel = false;      // one lane per serial line, all served at once; false: one cycle
  std::string Journal;        // the receipt journal's folder; empty: the service's state folder
  uint16_t JournalDays = 400;    // journal files last written longer ago are dropped; 0: none for age
  uint32_t JournalMaxMB = 256;   // the oldest files are dropped while all are larger; 0: no bound
  bool Wake = false;          // a cycle also starts as soon as a receipt file is dropped
  std::string MetricsFile;    // the metrics file the driver keeps; empty: none
};

// A value that does not fit the field it is stored into. The message stays "Range check error";
// the place says which key raised it: its section, its name, its value as written, the range it
// must be in and its line (0 when the key is not written). BrKA above 10 is blamed on BrKA itself,
// though, as the table is read, it raises at the first key of "[KA11]".
class ConfigRangeError : public RangeError {
 public:
  ConfigRangeError(std::string section, std::string key, long line, std::string value = "",
                   std::string range = "")
      : section_(std::move(section)), key_(std::move(key)), line_(line),
        value_(std::move(value)), range_(std::move(range)) {}
  const std::string& section() const { return section_; }
  const std::string& key() const { return key_; }
  long line() const { return line_; }
  const std::string& value() const { return value_; }
  const std::string& range() const { return range_; }
  // "[KA1] KANo=300: Range check error (0..255)", what the operator is shown.
  std::string Describe() const;

 private:
  std::string section_;
  std::string key_;
  long line_;
  std::string value_;
  std::string range_;
};

// The integer a value text is: optional leading spaces, an optional sign, then decimal digits or
// hexadecimal digits after "$", "0x" or "0X", nothing after them, within signed 32 bits.
// nullopt for anything else, the empty text included.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// An integer key: `def` when the key is missing, empty or not an integer.
int32_t ReadInteger(const IniFile& ini, std::string_view section, std::string_view key,
                    int32_t def);

// A boolean key, read as an integer (false as 0, true as 1) and true when not 0.
bool ReadBool(const IniFile& ini, std::string_view section, std::string_view key, bool def);

// A text key as written (empty when written empty); `def` only when the key is missing.
std::string ReadString(const IniFile& ini, std::string_view section, std::string_view key,
                       const std::string& def);

// The encoding a value names ("auto", "windows-1251", "utf-8", ASCII case-insensitive); nullopt
// for any other text.
std::optional<ReceiptEncoding> ParseEncoding(std::string_view text);

// The name of an encoding as the configuration writes it.
const char* EncodingName(ReceiptEncoding encoding);

// A folder as written, ending with its separator (the OS's first, PathSeparators, added when it
// has none); empty stays empty.
std::string AsFolder(const std::string& folder);

// Reads [General] Time2Read, BrKA, MaxReceiptBytes, Journal, JournalDays, JournalMaxMB, Parallel,
// Wake and MetricsFile, then for n = 1..BrKA the section "KA<n>" (KANo, ComNo, Path, Raz, LockKeyBord, Artik,
// Dalas, EndDelay, BonCopy, Device, Encoding, Results, and Number := n), storing each value into `state` as
// it is read. A value outside its field (a negative Time2Read, MaxReceiptBytes or JournalMaxMB,
// BrKA/KANo/ComNo above 255, EndDelay or JournalDays above 65535, an Encoding that names none, any
// key of a section past KA10) raises ConfigRangeError; what was stored before it stays stored.
Settings LoadConfiguration(const IniFile& ini, State& state);

}  // namespace kestovar
