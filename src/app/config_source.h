#pragma once
// Where the configuration comes from: --config FILE, else Kestovar.ini beside the executable,
// else the system's configuration file (POSIX: the one the package installs).
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  std::string path;    // the file read, or the first default file when none is there
  bool found = false;  // false: no default file is there, and every default applies
  std::vector<std::string> looked_in;  // the default files tried, in order (none with --config)
  IniFile ini;
};

// Reads `config_path` when given (it must be readable), else the first of `defaults` that
// exists (none: an empty ini, so every default applies). ConfigFileError when the file cannot be
// read.
ConfigSource ReadConfigSource(const std::optional<std::string>& config_path,
                              const std::vector<std::string>& defaults);

// The same with the program's defaults: Kestovar.ini in the executable's folder, then
// SystemConfigFile() where there is one. ConfigFileError when the executable's folder cannot
// be told.
ConfigSource ReadConfigSource(const std::optional<std::string>& config_path);

// One line for the operator: where the configuration came from.
std::string DescribeSource(const ConfigSource& source);

}  // namespace kestovar
