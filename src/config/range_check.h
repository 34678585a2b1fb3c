#pragma once
// Every value of a configuration that is out of its range, not only the first one that loading
// stops at: a configuration refused while the driver runs is reported line by line.
#include <vector>

#include "config/configuration.h"
#include "config/ini.h"

namespace kestovar {

// Every error LoadConfiguration would raise for `ini` (a value outside its field), in the order
// the configuration is read: the first, then those it would meet with each one before taken out.
// Empty when it raises none.
std::vector<ConfigRangeError> FindRangeErrors(const IniFile& ini);

}  // namespace kestovar
