/*
 * Fills Settings and State from an INI file. Small readers turn a key's text into a number, flag,
 * text or encoding, falling back to a default. LoadConfiguration runs the steps that can fail
 * through one wrapper, which turns a bare range error into one naming the section, key, line and
 * value. The General section is read first, because its BrKA decides how many KA sections are read
 * after it.
 */
#include "config/configuration.h"

#include <cstddef>
#include <limits>

#include "config/checked.h"
#include "config/keys.h"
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
  // A missing key and a text that is no whole number both end in def, and the caller cannot tell
  // them apart.
  return ParseIniInteger(*text).value_or(def);
}

bool ReadBool(const IniFile& ini, std::string_view section, std::string_view key, bool def) {
  // Any number but 0 is true, so 2 and -1 switch a flag on.
  return ReadInteger(ini, section, key, def ? 1 : 0) != 0;
}

std::string ReadString(const IniFile& ini, std::string_view section, std::string_view key,
                       const std::string& def) {
  return ini.Get(section, key).value_or(def);
}

std::optional<ReceiptEncoding> ParseEncoding(std::string_view text) {
  for (ReceiptEncoding e : {ReceiptEncoding::kAuto, ReceiptEncoding::kWindows1251, ReceiptEncoding::kUtf8}) {
    const std::string_view name = EncodingName(e);
    if (text.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < text.size() && same; ++k) {
      // Only the given text is folded, which works because EncodingName's names are all lower
      // case; "UTF-8" matches "utf-8". A new name must be lower case too, or it would never match.
      const char c = text[k] >= 'A' && text[k] <= 'Z' ? static_cast<char>(text[k] - 'A' + 'a') : text[k];
      same = c == name[k];
    }
    if (same) return e;
  }
  return std::nullopt;
}

std::string AsFolder(const std::string& folder) {
  // Empty stays empty: with a separator added, an unset folder would become a real path.
  if (folder.empty()) return folder;
  const std::string separators = PathSeparators();
  // Any of the platform's separators counts as an ending, but the first one is what gets appended.
  if (separators.find(folder.back()) != std::string::npos) return folder;
  return folder + separators[0];
}

const char* EncodingName(ReceiptEncoding encoding) {
  switch (encoding) {
    case ReceiptEncoding::kWindows1251: return "windows-1251";
    case ReceiptEncoding::kUtf8: return "utf-8";
    // Leaves the switch for the return below. Without a default label, the compiler can warn when
    // a new encoding is not handled.
    case ReceiptEncoding::kAuto: break;
  }
  return "auto";
}

std::string ConfigRangeError::Describe() const {
  std::string out = "[" + section_ + "] " + key_;
  // An absent or empty value leaves out the "=" part, so the text starts "[KA2] ComNo: " instead
  // of "[KA2] ComNo=300: ".
  if (!value_.empty()) out += "=" + value_;
  out += std::string(": ") + what();
  if (!range_.empty()) out += " (" + range_ + ")";
  return out;
}

// State is filled in place while Settings is returned, so an error midway leaves the state partly
// written and yields no settings.
Settings LoadConfiguration(const IniFile& ini, State& state) {
  // Runs one read-and-store step; a range error it raises is given the key's place, its value as
  // written and its range.
  auto store = [&ini](const std::string& section, const char* key, KeyScope scope, auto&& step) {
    try {
      step();
    } catch (const RangeError&) {
      const IniEntry* entry = ini.Find(section, key);
      const KnownKey* known = FindKnownKey(scope, key);
      // BrKA=12 fits its byte, so it passes its own check, and the loop fails only at KA11's first
      // store. The fault is then reported against BrKA and its line, not against a section the
      // user may never have written. BrKA=300 fails earlier, in its own store, and takes the
      // general path below.
      if (scope == KeyScope::kRegister && section == "KA11") {
        // The table has ten rows: BrKA asked for more.
        const IniEntry* brka = ini.Find("General", "BrKA");
        throw ConfigRangeError("General", "BrKA", brka != nullptr ? brka->line : 0,
                               brka != nullptr ? brka->value : "",
                               "at most 10 registers, KA1..KA10");
      }
      throw ConfigRangeError(section, key, entry != nullptr ? entry->line : 0,
                             entry != nullptr ? entry->value : "",
                             known != nullptr ? std::string(known->range) : "");
    }
  };
  constexpr KeyScope kG = KeyScope::kGeneral;
  constexpr KeyScope kR = KeyScope::kRegister;
  auto integer = [&ini](const std::string& section, KeyScope scope, const char* key) {
    return ReadInteger(ini, section, key, KeyDefault(scope, key));
  };
  auto boolean = [&ini](const std::string& section, const char* key) {
    return ReadBool(ini, section, key, KeyDefault(KeyScope::kRegister, key) != 0);
  };

  Settings settings;
  const std::string general = "General";
  store(general, "Time2Read", kG, [&] {
    settings.Time2Read = Narrow<uint32_t>(integer(general, kG, "Time2Read"));
  });
  store(general, "BrKA", kG, [&] {
    // Must precede the register loop, which runs up to this count; 0 reads no KA section at all.
    state.RegisterCount = Narrow<uint8_t>(integer(general, kG, "BrKA"));
  });
  store(general, "MaxReceiptBytes", kG, [&] {
    state.MaxReceiptBytes = Narrow<uint32_t>(integer(general, kG, "MaxReceiptBytes"));
  });
  // Texts and flags are not narrowed, so here they need no store; in the loop below they do,
  // because the register lookup itself can raise.
  settings.Journal = ReadString(ini, general, "Journal", "");
  store(general, "JournalDays", kG, [&] {
    settings.JournalDays = Narrow<uint16_t>(integer(general, kG, "JournalDays"));
  });
  store(general, "JournalMaxMB", kG, [&] {
    settings.JournalMaxMB = Narrow<uint32_t>(integer(general, kG, "JournalMaxMB"));
  });
  settings.Parallel = ReadBool(ini, general, "Parallel", KeyDefault(kG, "Parallel") != 0);
  settings.Wake = ReadBool(ini, general, "Wake", KeyDefault(kG, "Wake") != 0);
  settings.MetricsFile = ReadString(ini, general, "MetricsFile", "");

  const std::string default_path = DefaultReceiptPath();
  for (int n = 1; n <= state.RegisterCount; ++n) {
    const std::string s = "KA" + std::to_string(n);
    // The register is looked up afresh at every store: past KA10 the first one raises.
    auto reg = [&state, n]() -> KAP& { return state.Registers[n]; };
    store(s, "KANo", kR, [&] {
      // Number is the section's own number, KANo the configured one: [KA3] with KANo=7 gives 3 and
      // 7.
      reg().Number = Narrow<uint8_t>(n);
      reg().KANo = Narrow<uint8_t>(integer(s, kR, "KANo"));
    });
    store(s, "ComNo", kR, [&] { reg().ComNo = Narrow<uint8_t>(integer(s, kR, "ComNo")); });
    store(s, "Path", kR, [&] { reg().Path = ReadString(ini, s, "Path", default_path); });
    store(s, "Raz", kR, [&] { reg().Raz = ReadString(ini, s, "Raz", "bon"); });
    store(s, "LockKeyBord", kR, [&] { reg().LockKeyBord = boolean(s, "LockKeyBord"); });
    store(s, "Artik", kR, [&] { reg().Artik = boolean(s, "Artik"); });
    store(s, "Dalas", kR, [&] { reg().Dalas = boolean(s, "Dalas"); });
    store(s, "EndDelay", kR,
          [&] { reg().EndDelay = Narrow<uint16_t>(integer(s, kR, "EndDelay")); });
    store(s, "BonCopy", kR, [&] { reg().BonCopy = boolean(s, "BonCopy"); });
    store(s, "Device", kR, [&] { reg().Device = ReadString(ini, s, "Device", ""); });
    store(s, "Encoding", kR, [&] {
      // Written empty, it is the default, as without the key.
      const std::string name = ReadString(ini, s, "Encoding", "");
      const std::optional<ReceiptEncoding> e = name.empty() ? ReceiptEncoding::kAuto : ParseEncoding(name);
      // Raised as a range error so that store reports an unknown name with its place, like a
      // number out of range.
      if (!e) throw RangeError();
      reg().Encoding = *e;
    });
    // Results gets its closing separator here, while Path is kept as written.
    store(s, "Results", kR, [&] { reg().Results = AsFolder(ReadString(ini, s, "Results", "")); });
  }
  return settings;
}

}  // namespace kestovar
