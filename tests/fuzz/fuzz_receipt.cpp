// libFuzzer entry: receipt reading and dispatch against the register model.
#include <cstdio>
#include <cstdlib>

#include "fuzz/receipt_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* broken = kestovar::fuzz::FuzzReceipt(data, size)) {
    std::fprintf(stderr, "fuzz_receipt: %s\n", broken);
    std::abort();
  }
  return 0;
}
