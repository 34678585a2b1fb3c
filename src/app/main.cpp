// The driver's entry: everything else lives in the core library, where the tests reach it.
#include <iostream>
#include <string>
#include <vector>

#include "app/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestovar::RunProgram(args, std::cout, std::cerr);
}
