#pragma once
// The configuration check: what the profile rules read without a word and an operator would
// want to hear about. Warnings explain the rules; they change nothing that is read.
#include <string>
#include <vector>

#include "config/ini.h"
#include "config/state.h"
#include "platform/files.h"

namespace kestovar {

// One warning about a configuration file.
struct ConfigWarning {
  long line = 0;     // the line it is about; 0: the file as a whole
  std::string text;  // one line, without the "warning: " prefix
  bool operator==(const ConfigWarning&) const = default;
};

// What to look at besides the text.
struct ConfigCheckScope {
  bool folders = true;  // whether each receipt folder exists or can be created (start-up makes
                        // them itself and reports a failure, so it leaves this out)
};

// Checks `ini`, which LoadConfiguration read into `state` without an error:
// unknown sections and keys (with the nearest known name), number keys whose value is not a
// number (and so gives the default), empty Path and Raz, register sections BrKA asks for that
// are missing, sections it never reads, registers that share a device and address or a folder
// and extension, a Path without a trailing separator, a folder that is missing and cannot be
// created (`files` is only asked whether folders exist), a results folder this process could not
// write into (asked of the OS, writing nothing), and the lines the ini rules pass over.
// In line order.
std::vector<ConfigWarning> CheckConfiguration(const IniFile& ini, const State& state,
                                              FileSystem& files,
                                              const ConfigCheckScope& scope = {});

// The known name nearest to `name` by edit distance, ignoring case.
std::string NearestName(const std::string& name, const std::vector<std::string>& known);

}  // namespace kestovar
