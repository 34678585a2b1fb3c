// The Windows places: the receipt folder the register table has always defaulted to.
#include <windows.h>

#include "platform/paths.h"

namespace kestovar {

std::string DefaultReceiptPath() { return "c:\\temp\\"; }

// The configuration is the one beside the executable, as the installer puts it there.
std::string SystemConfigFile() { return ""; }

// Windows takes either; the backslash is its own.
const char* PathSeparators() { return "\\/"; }

std::string MachineDataDir() {
  char buf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("ProgramData", buf, sizeof buf);
  std::string dir = n > 0 && n < sizeof buf ? std::string(buf, n) : std::string("C:\\ProgramData");
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + "Kestovar\\";
}

}  // namespace kestovar
