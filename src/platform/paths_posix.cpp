// The POSIX places: a spool folder, as receipts wait there for a device; the configuration the
// package installs.
#include "platform/paths.h"

namespace kestovar {

std::string DefaultReceiptPath() { return "/var/spool/kestovar/"; }

// Where the build installs the configuration (its prefix's sysconfdir).
std::string SystemConfigFile() { return KESTOVAR_SYSTEM_CONFIG; }

const char* PathSeparators() { return "/"; }

bool LinesAreUtf8() { return true; }

std::string MachineDataDir() { return ""; }

}  // namespace kestovar
