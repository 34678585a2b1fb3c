// The profile service on Windows: every section, key and value as GetPrivateProfileString gives
// them, on the file's full path (a bare name would be looked up in the Windows folder). The
// service tells no line numbers; those come from our own reader of the same text, for messages.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/profile.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

constexpr DWORD kMaxBuffer = 1u << 24;  // no configuration comes near this

// Calls `get(buffer, size)` with a larger buffer until the text fits. `truncated_at` is what the
// call returns for a text cut short: size - 2 for lists of names, size - 1 for a value.
template <typename Get>
std::string Fetch(Get get, DWORD truncated_at) {
  std::vector<char> buf(4096);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buf.size());
    const DWORD n = get(buf.data(), size);
    if (n != size - truncated_at || size >= kMaxBuffer) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
}

// A list of NUL-separated names (the list ends with an empty name).
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find('\0', at);
    const size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.push_back(list.substr(at, stop - at));
    at = stop + 1;
  }
  return names;
}

}  // namespace

std::optional<IniFile> ReadIniFile(const std::string& path, std::string* error) {
  char full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) {
    *error = n == 0 ? Win32Reason(GetLastError()) : "the full path is too long";
    return std::nullopt;
  }
  // The profile service reads a missing or unreadable file as an empty one: read it first, so
  // that such a file is an error here as on POSIX.
  const std::optional<std::string> text = ReadSmallFile(full, error);
  if (!text) return std::nullopt;
  const IniFile lines = IniFile::Parse(*text);

  IniFile ini;
  const std::string sections = Fetch(
      [&](char* buf, DWORD size) { return GetPrivateProfileSectionNamesA(buf, size, full); }, 2);
  for (const std::string& section : SplitNames(sections)) {
    const std::string keys = Fetch(
        [&](char* buf, DWORD size) {
          return GetPrivateProfileStringA(section.c_str(), nullptr, "", buf, size, full);
        },
        2);
    for (const std::string& key : SplitNames(keys)) {
      std::string value = Fetch(
          [&](char* buf, DWORD size) {
            return GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buf, size, full);
          },
          1);
      const IniEntry* where = lines.Find(section, key);
      ini.Add(section, key, IniEntry{std::move(value), where != nullptr ? where->line : 0});
    }
  }
  ini.set_notes(lines.notes());
  for (const IniSectionView& s : lines.Sections()) ini.SetSectionLine(s.name, s.line);
  return ini;
}

}  // namespace kestovar
