// The Windows places: the receipt folder the register table has always defaulted to, and the
// machine's data folder (%ProgramData%) as the system records it.
#include <windows.h>

#include <shlobj.h>

#include "platform/paths.h"

namespace kestovar {

std::string DefaultReceiptPath() { return "c:\\temp\\"; }

// The installer puts the configuration there (an administrator edits it without touching the
// program's folder); one beside the executable still comes first.
std::string SystemConfigFile() { return MachineDataDir() + "Kestovar.ini"; }

// Windows takes either; the backslash is its own.
const char* PathSeparators() { return "\\/"; }

bool LinesAreUtf8() { return false; }

std::string MachineDataDir() {
  // The system's own setting, not the environment: the service, the desktop copy and the
  // commands run by hand must find the same folder whatever their environment says.
  char buf[MAX_PATH] = {};
  std::string dir = SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf) == S_OK
                        ? std::string(buf)
                        : std::string("C:\\ProgramData");
  if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
  return dir + "Kestovar\\";
}

}  // namespace kestovar
