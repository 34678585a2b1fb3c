#include "config/configuration.h"

#include <cstddef>
#include <limits>

#include "config/checked.h"
#include "platform/paths.h"

namespace kestovar {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    i += 1;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;  // no digits at all

  // The magnitude is gathered in 64 bits and checked against the signed 32-bit range at every
  // digit, so a long run of digits cannot wrap.
  constexpr int64_t kMaxMagnitude = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0 || d >= base) return std::nullopt;
    magnitude = magnitude * base + d;
    if (magnitude > kMaxMagnitude) return std::nullopt;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (!std::in_range<int32_t>(value)) return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t ReadInteger(const IniFile& ini, std::string_view section, std::string_view key,
                    int32_t def) {
  const std::optional<std::string> text = ini.Get(section, key);
  if (!text) return def;
  return ParseIniInteger(*text).value_or(def);
}

bool ReadBool(const IniFile& ini, std::string_view section, std::string_view key, bool def) {
  return ReadInteger(ini, section, key, def ? 1 : 0) != 0;
}

std::string ReadString(const IniFile& ini, std::string_view section, std::string_view key,
                       const std::string& def) {
  return ini.Get(section, key).value_or(def);
}

Settings LoadConfiguration(const IniFile& ini, State& state) {
  // Runs one read-and-store step; a range error it raises is given the key's place.
  auto store = [&ini](const std::string& section, const char* key, auto&& step) {
    try {
      step();
    } catch (const RangeError&) {
      const IniEntry* entry = ini.Find(section, key);
      throw ConfigRangeError(section, key, entry != nullptr ? entry->line : 0);
    }
  };

  Settings settings;
  const std::string general = "General";
  store(general, "Time2Read", [&] {
    settings.Time2Read = Narrow<uint32_t>(ReadInteger(ini, general, "Time2Read", 1000));
  });
  store(general, "BrKA", [&] {
    state.RegisterCount = Narrow<uint8_t>(ReadInteger(ini, general, "BrKA", 1));
  });

  const std::string default_path = DefaultReceiptPath();
  for (int n = 1; n <= state.RegisterCount; ++n) {
    const std::string s = "KA" + std::to_string(n);
    // The register is looked up afresh at every store: past KA10 the first one raises.
    auto reg = [&state, n]() -> KAP& { return state.Registers[n]; };
    store(s, "KANo", [&] { reg().KANo = Narrow<uint8_t>(ReadInteger(ini, s, "KANo", 0)); });
    store(s, "ComNo", [&] { reg().ComNo = Narrow<uint8_t>(ReadInteger(ini, s, "ComNo", 1)); });
    store(s, "Path", [&] { reg().Path = ReadString(ini, s, "Path", default_path); });
    store(s, "Raz", [&] { reg().Raz = ReadString(ini, s, "Raz", "bon"); });
    store(s, "LockKeyBord", [&] { reg().LockKeyBord = ReadBool(ini, s, "LockKeyBord", false); });
    store(s, "Artik", [&] { reg().Artik = ReadBool(ini, s, "Artik", true); });
    store(s, "Dalas", [&] { reg().Dalas = ReadBool(ini, s, "Dalas", false); });
    store(s, "EndDelay",
          [&] { reg().EndDelay = Narrow<uint16_t>(ReadInteger(ini, s, "EndDelay", 5000)); });
    store(s, "BonCopy", [&] { reg().BonCopy = ReadBool(ini, s, "BonCopy", false); });
    store(s, "Device", [&] { reg().Device = ReadString(ini, s, "Device", ""); });
  }
  return settings;
}

}  // namespace kestovar
