#pragma once
// Where the configuration comes from: --config FILE, else Kestovar.ini beside the executable.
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

// Reads `config_path` when given (it must be readable), else Kestovar.ini in the executable's
// folder (missing: an empty ini, so every default applies). ConfigFileError when the file
// cannot be read.
ConfigSource ReadConfigSource(const std::optional<std::string>& config_path);

// One line for the operator: where the configuration came from.
std::string DescribeSource(const ConfigSource& source);

}  // namespace kestovar
