#pragma once
// Places on this machine that the configuration falls back to.
#include <string>

namespace kestovar {

// The receipt folder of a register whose Path is not configured, with its trailing separator
// (POSIX: "/var/spool/kestovar/"; Windows: "c:\\temp\\", the register table's own default).
std::string DefaultReceiptPath();

// The folder for the driver's own files when the configuration's folder cannot take them, with
// its trailing separator (Windows: %ProgramData%\Kestovar\, not created here; POSIX: empty, as
// the lines go to stderr there).
std::string MachineDataDir();

// The system's configuration file, read when there is none beside the executable (POSIX: the one
// the package installs, e.g. /etc/kestovar/Kestovar.ini; Windows: %ProgramData%\Kestovar\Kestovar.ini,
// where the installer puts it).
std::string SystemConfigFile();

// The characters that end a folder name in a path (POSIX: '/'; Windows: backslash and '/').
const char* PathSeparators();

// Whether the operator's lines are UTF-8 text, a file name that is not UTF-8 shown decoded
// (POSIX: names are bytes, and the service manager's journal keeps only valid text as text), or
// the bytes the system calls give, which its message boxes and log read (Windows: the ANSI code
// page).
bool LinesAreUtf8();

}  // namespace kestovar
