/*
 * Picks the log's folder from the configured path, the configuration's own place or the machine's
 * folder, which is returned just as it was passed in.
 */
#include "app/log_place.h"

#include "config/configuration.h"
#include "platform/paths.h"

namespace kestovar {

std::string ReadLogPath(const IniFile& ini) { return ReadString(ini, "General", "LogPath", ""); }

std::string ChooseLogFolder(const std::string& log_path, const std::string& config_path,
                            const std::function<bool(const std::string&)>& writable,
                            const std::string& machine_dir) {
  const std::string seps = PathSeparators();
  if (!log_path.empty()) {
    if (seps.find(log_path.back()) != std::string::npos) return log_path;
    return log_path + seps[0];
  }
  // The cut keeps the separator: with a slash as separator, /etc/k.ini gives /etc/ and a bare
  // k.ini gives ./ as the folder.
  const size_t cut = config_path.find_last_of(seps);
  // A bare file name lies in the current folder.
  const std::string folder = cut == std::string::npos ? std::string(".") + seps[0]
                                                      : config_path.substr(0, cut + 1);
  return writable(folder) ? folder : machine_dir;
}

}  // namespace kestovar
