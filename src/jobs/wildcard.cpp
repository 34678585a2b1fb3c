/*
 * Matches names against patterns with '*' and '?', and splits a search path into folder and name
 * pattern. The matcher walks both strings by index, without recursion; the splitter only cuts text
 * and does not look at the disk.
 */
#include "jobs/wildcard.h"

#include "platform/paths.h"

namespace kestovar {

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Greedy with one backtrack point: the last '*' seen and where its run ended.
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && Lower(pattern[p]) == Lower(name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // The last star swallows one more character and matching restarts behind it. For "*ab" on
      // "aab", 'b' fails at the second 'a', n returns to 1, and "ab" then fits.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

SearchSpec SplitSearch(const std::string& path_prefix, const std::string& name_pattern) {
  const size_t slash = path_prefix.find_last_of(PathSeparators());
  if (slash == std::string::npos) return {"", path_prefix + name_pattern};
  return {path_prefix.substr(0, slash + 1), path_prefix.substr(slash + 1) + name_pattern};
}

}  // namespace kestovar
