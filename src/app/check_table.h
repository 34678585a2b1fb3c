#pragma once
// --check: the register table as the configuration sets it, for the operator to read before
// starting the driver.
#include <string>

#include "config/configuration.h"
#include "config/state.h"

namespace kestovar {

// The table of registers 1..RegisterCount, every setting of each on one row ("KA1: KANo=1
// ComNo=3 Device="/dev/ttyS2" Path="..." ..."): numbers in decimal, booleans as true/false, texts
// in double quotes as written, the device the port opens (none for COM0 without a Device).
// `source` says where the configuration came from; it heads the table with Time2Read, BrKA,
// Parallel and Wake. Without a Journal, it names the folder a service run keeps its journal in,
// `service_folder` (empty: the service's state folder, which only the service is given). With
// Parallel, one more line per lane: its registers and the line they share.
std::string FormatCheckTable(const State& state, const Settings& settings,
                             const std::string& source, const std::string& service_folder);

}  // namespace kestovar
