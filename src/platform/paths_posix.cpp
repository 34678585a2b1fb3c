// The POSIX places: a spool folder, as receipts wait there for a device.
#include "platform/paths.h"

namespace kestovar {

std::string DefaultReceiptPath() { return "/var/spool/kestovar/"; }

const char* PathSeparators() { return "/"; }

bool LinesAreUtf8() { return true; }

std::string MachineDataDir() { return ""; }

}  // namespace kestovar
