// libFuzzer entry: a journal file read at a start, restated at a rotation, and listed.
#include <cstdio>
#include <cstdlib>

#include "fuzz/journal_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* broken = kestovar::fuzz::FuzzJournal(data, size)) {
    std::fprintf(stderr, "fuzz_journal: %s\n", broken);
    std::abort();
  }
  return 0;
}
