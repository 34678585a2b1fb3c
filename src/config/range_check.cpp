#include "config/range_check.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "config/keys.h"

namespace kestovar {
namespace {

// "0..255" as its bounds; false for a range text of another form.
bool Bounds(std::string_view range, int64_t* lo, int64_t* hi) {
  const size_t dots = range.find("..");
  if (dots == std::string_view::npos) return false;
  const std::string_view a = range.substr(0, dots), b = range.substr(dots + 2);
  return std::from_chars(a.data(), a.data() + a.size(), *lo).ec == std::errc() &&
         std::from_chars(b.data(), b.data() + b.size(), *hi).ec == std::errc();
}

// The keys of `scope` in `section` whose number lies outside their range.
void Check(const IniFile& ini, const std::string& section, KeyScope scope,
           std::vector<ConfigRangeError>* out) {
  for (const KnownKey& key : KnownKeys()) {
    if (key.scope != scope || key.kind != KeyKind::kInteger) continue;
    int64_t lo = 0, hi = 0;
    if (!Bounds(key.range, &lo, &hi)) continue;
    const IniEntry* entry = ini.Find(section, key.name);
    if (entry == nullptr) continue;
    const std::optional<int32_t> value = ParseIniInteger(entry->value);
    if (value && (*value < lo || *value > hi)) {
      out->emplace_back(section, std::string(key.name), entry->line, entry->value, std::string(key.range));
    }
  }
}

}  // namespace

std::vector<ConfigRangeError> FindRangeErrors(const IniFile& ini) {
  std::vector<ConfigRangeError> out;
  Check(ini, "General", KeyScope::kGeneral, &out);
  // The sections BrKA asks for, as loading reads it; past ten, those the table can hold.
  int32_t brka = KeyDefault(KeyScope::kGeneral, "BrKA");
  if (const std::optional<std::string> text = ini.Get("General", "BrKA")) {
    if (const std::optional<int32_t> n = ParseIniInteger(*text)) brka = *n;
  }
  const int sections = brka < 0 ? 0 : std::min(brka, 10);
  for (int n = 1; n <= sections; ++n) Check(ini, "KA" + std::to_string(n), KeyScope::kRegister, &out);
  return out;
}

}  // namespace kestovar
