#pragma once
// A small file replaced whole: written under a name beside it, put on the disk, then renamed over
// it, so a reader in another program (a monitoring agent, a sales application waiting for its
// answer) sees the old content or the new, never half of one, also after a crash or a power cut.
#include <optional>
#include <string>

namespace kestovar {

// Writes `content` to `path` + ".tmp" (made or emptied; readable by everyone, as the umask
// allows), flushes it to the disk and renames it over `path`; the folder's entry is flushed
// too. nullopt once done, else the file the OS refused and its reason (the file at `path` is
// then as it was, and no temporary file is left).
std::optional<std::string> ReplaceWholeFile(const std::string& path, const std::string& content);

// Why this process could not make a file in `folder` (missing, not a folder, no right to write
// or search it), asked without writing anything: POSIX as this process's effective user and
// capabilities; Windows only whether the folder is there. nullopt when it could.
std::optional<std::string> FolderRefusesFiles(const std::string& folder);

}  // namespace kestovar
