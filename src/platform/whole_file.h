#pragma once
// A small file written whole under its name, for a reader in another program that must never see
// half of it: the bytes go to a temporary name beside it, reach the disk, and that file is renamed
// over the name (replacing an earlier one), the folder synced after.
#include <optional>
#include <string>
#include <string_view>

namespace kestovar {

// Writes `bytes` as the whole of the file at `path`: a reader finds the earlier file or the new
// one, whole, also after a crash or a power cut. The temporary file is "." + the name + ".tmp" in
// the same folder (a name no receipt pattern of "*.<ext>" with another ext matches), removed again
// when the write fails. nullopt on success, else what failed and the OS reason.
std::optional<std::string> WriteFileWhole(const std::string& path, std::string_view bytes);

// Why this process could not make a file in `folder` (missing, not a folder, no right to write
// or search it), asked without writing anything; nullopt when it could, as far as the OS tells
// (Windows: whether the folder exists).
std::optional<std::string> FolderRefusesFiles(const std::string& folder);

}  // namespace kestovar
