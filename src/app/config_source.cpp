/*
 * Settles which configuration file applies and parses it into a ConfigSource. The one-argument
 * overload builds the list of default files and passes it to the two-argument one, which reads a
 * single file and throws ConfigFileError when that fails. DescribeSource words the result for an
 * operator.
 */
#include "app/config_source.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"

namespace kestovar {

ConfigSource ReadConfigSource(const std::optional<std::string>& config_path,
                              const std::vector<std::string>& defaults) {
  ConfigSource source;
  if (config_path) {
    source.path = *config_path;
  } else {
    source.looked_in = defaults;
    for (const std::string& path : defaults) {
      if (PathExists(path)) {
        source.path = path;
        break;
      }
    }
    // No default exists, which is no error: found stays false, and path names the first one for
    // messages.
    if (source.path.empty()) {
      if (!defaults.empty()) source.path = defaults.front();
      return source;
    }
  }
  std::string error;
  std::optional<IniFile> ini = ReadIniFile(source.path, &error);
  if (!ini) throw ConfigFileError(source.path, error);
  source.found = true;
  source.ini = std::move(*ini);
  return source;
}

ConfigSource ReadConfigSource(const std::optional<std::string>& config_path) {
  std::vector<std::string> defaults;
  if (!config_path) {
    const std::string dir = ExecutableDir();
    if (dir.empty()) {
      throw ConfigFileError("Kestovar.ini", "the folder of the executable cannot be told");
    }
    defaults.push_back(dir + "Kestovar.ini");
    if (const std::string system = SystemConfigFile(); !system.empty() && system != defaults[0]) {
      defaults.push_back(system);
    }
  }
  return ReadConfigSource(config_path, defaults);
}

std::string DescribeSource(const ConfigSource& source) {
  if (source.found) return source.path;
  std::string out = source.path + " (missing";
  // Starts at 1 because path already holds looked_in[0]: with A and B both absent the line reads
  // "A (missing, and so is B: every default applies)".
  for (size_t k = 1; k < source.looked_in.size(); ++k) out += ", and so is " + source.looked_in[k];
  return out + ": every default applies)";
}

}  // namespace kestovar
