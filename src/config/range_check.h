#pragma once
// Every value of a configuration that is out of its range, not only the first one that loading
// stops at: a configuration refused while the driver runs is reported line by line.
#include <vector>

#include "config/configuration.h"
#include "config/ini.h"

namespace kestovar {

// The integer keys of [General] and of the register sections BrKA asks for (at most ten) whose
// value is a number outside the key's range, in the order the configuration is read. Empty
// when LoadConfiguration would raise no range error.
std::vector<ConfigRangeError> FindRangeErrors(const IniFile& ini);

}  // namespace kestovar
