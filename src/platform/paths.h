#pragma once
// Places on this machine that the configuration falls back to.
#include <string>

namespace kestovar {

// The receipt folder of a register whose Path is not configured, with its trailing separator
// (POSIX: "/var/spool/kestovar/"; Windows: "c:\\temp\\", the register table's own default).
std::string DefaultReceiptPath();

// The characters that end a folder name in a path (POSIX: '/'; Windows: backslash and '/').
const char* PathSeparators();

}  // namespace kestovar
