#pragma once
// A small file replaced whole: written under a name beside it, then renamed over it, so a reader
// (a monitoring agent) sees the old content or the new, never half of one.
#include <optional>
#include <string>

namespace kestovar {

// Writes `content` to `path` + ".tmp" (made or emptied; readable by everyone, as the umask
// allows) and renames it over `path`. nullopt once done, else the OS's reason (the file at
// `path` is then as it was).
std::optional<std::string> ReplaceWholeFile(const std::string& path, const std::string& content);

}  // namespace kestovar
