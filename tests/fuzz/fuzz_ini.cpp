// libFuzzer entry: the ini reader.
#include <cstdio>
#include <cstdlib>

#include "fuzz/ini_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* broken = kestovar::fuzz::FuzzIni(data, size)) {
    std::fprintf(stderr, "fuzz_ini: %s\n", broken);
    // Aborting makes libFuzzer report the broken rule as a crash and keep the input behind it.
    std::abort();
  }
  return 0;
}
