/*
 * Holds the table of configuration keys and answers lookups in it by scope and name. Both lookups
 * scan the constant table from the top, ignoring ASCII case, and KeyDefault goes through
 * FindKnownKey. Nothing here changes after start, so the returned pointers and the span stay valid
 * for the whole run.
 */
#include "config/keys.h"

#include <stdexcept>
#include <string>

#include "config/state.h"

namespace kestovar {
namespace {

// The range column is only text for the operator; no function here checks a value against it. The
// 0 in a text row is a filler that KeyDefault refuses to return.
constexpr KnownKey kKeys[] = {
    {KeyScope::kGeneral, "Time2Read", KeyKind::kInteger, 1000, "0..2147483647"},
    {KeyScope::kGeneral, "BrKA", KeyKind::kInteger, 1, "0..10"},
    {KeyScope::kGeneral, "MaxReceiptBytes", KeyKind::kInteger, static_cast<int32_t>(kDefaultMaxReceiptBytes), "0..2147483647"},
    {KeyScope::kGeneral, "Journal", KeyKind::kText, 0, ""},
    {KeyScope::kGeneral, "JournalDays", KeyKind::kInteger, 400, "0..65535"},
    {KeyScope::kGeneral, "JournalMaxMB", KeyKind::kInteger, 256, "0..2147483647"},
    {KeyScope::kGeneral, "LogPath", KeyKind::kText, 0, ""},
    {KeyScope::kGeneral, "Parallel", KeyKind::kBoolean, 0, ""},
    {KeyScope::kGeneral, "Wake", KeyKind::kBoolean, 0, ""},
    {KeyScope::kGeneral, "MetricsFile", KeyKind::kText, 0, ""},
    {KeyScope::kRegister, "KANo", KeyKind::kInteger, 0, "0..255"},
    {KeyScope::kRegister, "ComNo", KeyKind::kInteger, 1, "0..255"},
    {KeyScope::kRegister, "Path", KeyKind::kText, 0, ""},
    {KeyScope::kRegister, "Raz", KeyKind::kText, 0, ""},
    {KeyScope::kRegister, "LockKeyBord", KeyKind::kBoolean, 0, ""},
    {KeyScope::kRegister, "Artik", KeyKind::kBoolean, 1, ""},
    {KeyScope::kRegister, "Dalas", KeyKind::kBoolean, 0, ""},
    {KeyScope::kRegister, "EndDelay", KeyKind::kInteger, 5000, "0..65535"},
    {KeyScope::kRegister, "BonCopy", KeyKind::kBoolean, 0, ""},
    {KeyScope::kRegister, "Device", KeyKind::kText, 0, ""},
    {KeyScope::kRegister, "Encoding", KeyKind::kText, 0, "auto, windows-1251 or utf-8"},
    {KeyScope::kRegister, "Results", KeyKind::kText, 0, ""},
};

// Equal sizes are settled first, so indexing b by a's length stays in bounds.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const KnownKey> KnownKeys() { return kKeys; }

const KnownKey* FindKnownKey(KeyScope scope, std::string_view name) {
  for (const KnownKey& k : kKeys) {
    // The scope must match too: "Path" is found under kRegister but gives nullptr under kGeneral.
    if (k.scope == scope && SameName(k.name, name)) return &k;
  }
  return nullptr;
}

int32_t KeyDefault(KeyScope scope, std::string_view name) {
  const KnownKey* k = FindKnownKey(scope, name);
  // Text keys throw like unknown ones, since their filler 0 would pass for a real default.
  if (k == nullptr || k->kind == KeyKind::kText) {
    throw std::logic_error("no numeric key " + std::string(name));
  }
  return k->default_number;
}

}  // namespace kestovar
