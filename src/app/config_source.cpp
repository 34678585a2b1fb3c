#include "app/config_source.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"

namespace kestovar {

std::string DefaultConfigPath(const std::string& exe_dir, const std::string& machine_dir,
                              const std::function<bool(const std::string&)>& exists) {
  const std::string beside = exe_dir + "Kestovar.ini";
  if (exists(beside) || machine_dir.empty()) return beside;
  const std::string installed = machine_dir + "Kestovar.ini";
  return exists(installed) ? installed : beside;
}

ConfigSource ReadConfigSource(const std::optional<std::string>& config_path) {
  ConfigSource source;
  if (config_path) {
    source.path = *config_path;
  } else {
    const std::string dir = ExecutableDir();
    if (dir.empty()) {
      throw ConfigFileError("Kestovar.ini", "the folder of the executable cannot be told");
    }
    source.path = DefaultConfigPath(dir, MachineDataDir(), PathExists);
    if (!PathExists(source.path)) return source;
  }
  std::string error;
  std::optional<IniFile> ini = ReadIniFile(source.path, &error);
  if (!ini) throw ConfigFileError(source.path, error);
  source.found = true;
  source.ini = std::move(*ini);
  return source;
}

std::string DescribeSource(const ConfigSource& source) {
  return source.found ? source.path : source.path + " (missing: every default applies)";
}

}  // namespace kestovar
