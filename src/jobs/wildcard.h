#pragma once
// The one file-name matcher of the receipt and set-aside searches, the same on every OS.
#include <string>
#include <string_view>

namespace kestovar {

// True when `name` as a whole matches `pattern`: '*' matches any run of characters (none too),
// '?' exactly one; letters compare ASCII case-insensitively.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// A search pattern "Path" + "*." + ext split at its last separator (PathSeparators): the folder
// to list (with its separator; "" for the current folder) and the name pattern.
struct SearchSpec {
  std::string folder;
  std::string pattern;
};
SearchSpec SplitSearch(const std::string& path_prefix, const std::string& name_pattern);

}  // namespace kestovar
