#include "config/range_check.h"

#include <string>

#include "config/state.h"

namespace kestovar {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `ini` without the key of `section` named `key`.
IniFile Without(const IniFile& ini, const std::string& section, const std::string& key) {
  IniFile out;
  for (const IniSectionView& s : ini.Sections()) {
    for (const auto& [name, entry] : s.keys) {
      if (SameName(s.name, section) && SameName(name, key)) continue;
      out.Add(s.name, name, entry);
    }
  }
  return out;
}

}  // namespace

std::vector<ConfigRangeError> FindRangeErrors(const IniFile& ini) {
  // Loading stops at the first value out of range: each found is taken out and loading tried
  // again, so every rule of loading (every key, the KA11 of a BrKA past ten) is the rule here.
  std::vector<ConfigRangeError> out;
  IniFile rest = ini;
  for (;;) {
    State state;
    try {
      LoadConfiguration(rest, state);
      return out;
    } catch (const ConfigRangeError& e) {
      // Blamed on a key that is not written (it cannot be taken out): the last one found.
      if (rest.Find(e.section(), e.key()) == nullptr) {
        out.push_back(e);
        return out;
      }
      out.push_back(e);
      rest = Without(rest, e.section(), e.key());
    }
  }
}

}  // namespace kestovar
