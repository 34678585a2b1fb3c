#include "config/ini.h"

#include <cstddef>

namespace kestovar {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII only: bytes above 0x7F (Windows-1251 letters) are compared as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  return v;
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

  // Keys go to the section being filled; none before the first header, after a malformed
  // header, and inside a repeated section. A repeated section is passed over whole, because the
  // profile functions only ever search the first section of a name: a key written in a second
  // "[KA1]" is never seen there either, and reading it here would make the two platforms differ.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;  // index: pushing a section may move the others
  long line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      const size_t close = line.find(']');
      current = kNone;
      // A header without its "]" opens nothing: its keys must not land in the section before.
      if (close == std::string_view::npos) {
        ini.notes_.push_back({line_no, "a section header without ']' opens no section"});
        continue;
      }
      const std::string_view written = Trim(line.substr(1, close - 1));
      std::string name = Lower(written);
      long first = 0;
      for (const Section& s : ini.sections_) {
        if (s.name == name) first = s.line;
      }
      if (first != 0) {
        ini.notes_.push_back({line_no, "[" + std::string(written) + "] repeats line " +
                                           std::to_string(first) +
                                           ": only the first section of a name is read"});
        continue;
      }
      ini.sections_.push_back(Section{std::move(name), std::string(written), line_no, {}});
      current = ini.sections_.size() - 1;
      continue;
    }

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      ini.notes_.push_back({line_no, "neither a key (no '='), a section nor a comment: passed over"});
      continue;
    }
    const std::string_view written = Trim(line.substr(0, eq));
    if (current == kNone) {
      if (!written.empty()) {
        ini.notes_.push_back({line_no, "key '" + std::string(written) + "' is in no section: passed over"});
      }
      continue;
    }
    Section& sec = ini.sections_[current];
    std::string name = Lower(written);
    if (name.empty()) continue;
    long first = 0;
    for (const Key& k : sec.keys) {
      if (k.name == name) first = k.entry.line;
    }
    if (first != 0) {  // the first occurrence wins
      ini.notes_.push_back({line_no, "[" + sec.written + "] " + std::string(written) +
                                         " repeats line " + std::to_string(first) +
                                         ": the first one is read"});
      continue;
    }
    sec.keys.push_back(Key{std::move(name), std::string(written),
                           IniEntry{std::string(Unquote(Trim(line.substr(eq + 1)))), line_no}});
  }
  return ini;
}

void IniFile::SetSectionLine(std::string_view section, long line) {
  const std::string s = Lower(Trim(section));
  for (Section& sec : sections_) {
    if (sec.name == s) sec.line = line;
  }
}

std::vector<IniSectionView> IniFile::Sections() const {
  std::vector<IniSectionView> out;
  for (const Section& s : sections_) {
    IniSectionView view{s.written, s.line, {}};
    for (const Key& k : s.keys) view.keys.emplace_back(k.written, k.entry);
    out.push_back(std::move(view));
  }
  return out;
}

void IniFile::Add(std::string_view section, std::string_view key, IniEntry entry) {
  const std::string s = Lower(Trim(section));
  const std::string k = Lower(Trim(key));
  if (k.empty()) return;
  for (Section& sec : sections_) {
    if (sec.name != s) continue;
    for (const Key& existing : sec.keys) {
      if (existing.name == k) return;
    }
    sec.keys.push_back(Key{k, std::string(Trim(key)), std::move(entry)});
    return;
  }
  sections_.push_back(
      Section{s, std::string(Trim(section)), 0, {Key{k, std::string(Trim(key)), std::move(entry)}}});
}

const IniEntry* IniFile::Find(std::string_view section, std::string_view key) const {
  const std::string s = Lower(Trim(section));
  const std::string k = Lower(Trim(key));
  for (const Section& sec : sections_) {
    if (sec.name != s) continue;
    for (const Key& entry : sec.keys) {
      if (entry.name == k) return &entry.entry;
    }
    return nullptr;
  }
  return nullptr;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const IniEntry* e = Find(section, key);
  if (e == nullptr) return std::nullopt;
  return e->value;
}

}  // namespace kestovar
