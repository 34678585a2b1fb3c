#pragma once
// The program as the OS starts it: where its output and its errors go, and how it waits for the
// polling timer. One file per OS: shell_posix.cpp, shell_win32.cpp.
#include <string>
#include <vector>

namespace kestovar {

// Runs the program on `args` (without the program's name) and returns its exit status.
// POSIX: RunProgram over std::cout and std::cerr with the sleeping run loop.
// Windows: `--console` (the shell's own option, taken out before the rest are read) and
// --check, --help, --version and --trace write to the parent's console; otherwise each error line
// is shown in a message box. The polling timer is the main window's timer with its message loop
// (a message-only window with --console).
int RunShell(const std::vector<std::string>& args);

}  // namespace kestovar
