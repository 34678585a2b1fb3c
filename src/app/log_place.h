#pragma once
// Where the Windows log goes: the configured folder, else beside the configuration, else the
// machine's data folder.
#include <functional>
#include <string>

#include "config/ini.h"

namespace kestovar {

// [General] LogPath as written (empty: not set).
std::string ReadLogPath(const IniFile& ini);

// The log's folder, with a trailing separator: `log_path` when set (a separator added when it
// has none); else the folder of `config_path` when `writable` says a new file can be made there;
// else `machine_dir`.
std::string ChooseLogFolder(const std::string& log_path, const std::string& config_path,
                            const std::function<bool(const std::string&)>& writable,
                            const std::string& machine_dir);

}  // namespace kestovar
