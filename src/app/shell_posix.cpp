// The POSIX shell: the terminal's streams, and the run loop that sleeps on the clock.
#include <iostream>

#include "app/program.h"
#include "app/shell.h"

namespace kestovar {

int RunShell(const std::vector<std::string>& args) { return RunProgram(args, std::cout, std::cerr); }

}  // namespace kestovar
