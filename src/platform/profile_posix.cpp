// The profile service on POSIX: our own reader, which reads an ini file by the Windows rules.
#include "platform/process.h"
#include "platform/profile.h"

namespace kestovar {

std::optional<IniFile> ReadIniFile(const std::string& path, std::string* error) {
  const std::optional<std::string> text = ReadSmallFile(path, error);
  if (!text) return std::nullopt;
  return IniFile::Parse(*text);
}

}  // namespace kestovar
