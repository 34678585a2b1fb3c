#include "config/configuration.h"

#include <cstddef>
#include <limits>

#include "config/checked.h"
#include "config/whole_number.h"
#include "platform/paths.h"

namespace kestovar {
std::optional<int32_t> ParseIniInteger(std::string_view text) {
  return ParseWholeNumber(text, HexPrefixes::kDollarOr0x);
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
  settings.Parallel = ReadBool(ini, general, "Parallel", false);

  const std::string default_path = DefaultReceiptPath();
  for (int n = 1; n <= state.RegisterCount; ++n) {
    const std::string s = "KA" + std::to_string(n);
    // The register is looked up afresh at every store: past KA10 the first one raises.
    auto reg = [&state, n]() -> KAP& { return state.Registers[n]; };
    store(s, "KANo", [&] {
      reg().Number = Narrow<uint8_t>(n);
      reg().KANo = Narrow<uint8_t>(ReadInteger(ini, s, "KANo", 0));
    });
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
