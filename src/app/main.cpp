// The driver's entry: everything else lives in the core library, where the tests reach it.
#include <string>
#include <vector>

#include "app/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestovar::RunShell(args);
}
