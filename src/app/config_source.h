#pragma once
// Where the configuration comes from: --config FILE, else Kestovar.ini beside the executable, else
// (Windows) the one the installer put into %ProgramData%\Kestovar\.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/ini.h"

namespace kestovar {

// The configuration file exists but cannot be read (a folder given as one, no permission, the
// executable's folder unknown). The message says why; path() names the file.
class ConfigFileError : public std::runtime_error {
 public:
  ConfigFileError(std::string path, const std::string& reason)
      : std::runtime_error("cannot read the configuration: " + reason), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ConfigSource {
  std::string path;    // the file read, or the default file that is missing
  bool found = false;  // false: the default file is missing and every default applies
  IniFile ini;
};

// The configuration file a run without --config reads: Kestovar.ini in the executable's folder
// `exe_dir` when `exists` says it is there, else Kestovar.ini in the machine's data folder
// `machine_dir` (Windows: %ProgramData%\Kestovar\, where the installer puts it; POSIX: none)
// when it is there; else the one beside the executable, missing.
std::string DefaultConfigPath(const std::string& exe_dir, const std::string& machine_dir,
                              const std::function<bool(const std::string&)>& exists);

// Reads `config_path` when given (it must be readable), else the DefaultConfigPath (missing: an
// empty ini, so every default applies). ConfigFileError when the file cannot be read.
ConfigSource ReadConfigSource(const std::optional<std::string>& config_path);

// One line for the operator: where the configuration came from.
std::string DescribeSource(const ConfigSource& source);

}  // namespace kestovar
