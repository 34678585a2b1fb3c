#pragma once
// Fuzz target: the ini reader and the configuration loaded from it, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "config/ini.h"
#include "config/state.h"

namespace kestovar::fuzz {

// Reads `data` as an ini file and loads the register table from it. Returns nullptr when every
// rule held, else what broke: reading never fails, loading fails only with a range error that
// names its key, a loaded table has at most ten registers, and an integer read back from its
// decimal form is the same integer.
inline const char* FuzzIni(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IniFile ini;
  try {
    ini = IniFile::Parse(text);
  } catch (...) {
    return "IniFile::Parse raised";
  }
  State state;
  try {
    LoadConfiguration(ini, state);
    if (state.RegisterCount > 10) return "more than ten registers loaded";
  } catch (const ConfigRangeError& e) {
    if (e.key().empty() || e.section().empty()) return "a range error without its key";
  } catch (...) {
    return "LoadConfiguration raised something other than a range error";
  }
  const std::string_view first = text.substr(0, text.find('\n'));
  if (const std::optional<int32_t> v = ParseIniInteger(first.substr(0, 64))) {
    if (ParseIniInteger(std::to_string(*v)) != v) return "an integer does not read back from its decimal form";
  }
  return nullptr;
}

}  // namespace kestovar::fuzz
