// libFuzzer entry: reply collection from arbitrary bytes.
#include <cstdio>
#include <cstdlib>

#include "fuzz/reply_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* broken = kestovar::fuzz::FuzzReply(data, size)) {
    std::fprintf(stderr, "fuzz_reply: %s\n", broken);
    std::abort();
  }
  return 0;
}
