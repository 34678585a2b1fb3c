#pragma once
// The configuration file as the OS's profile service reads it.
#include <optional>
#include <string>

#include "config/ini.h"

namespace kestovar {

// Reads the ini file at `path` (Windows: GetPrivateProfileString on the file's full path, with
// each key's line taken from IniFile::Parse of the same text; POSIX: IniFile::Parse, which follows
// the same rules). nullopt with *error set to the reason when the file cannot be read (a folder,
// no permission, missing).
std::optional<IniFile> ReadIniFile(const std::string& path, std::string* error);

}  // namespace kestovar
