// Every input kept in the fuzz corpus, run through its target in the normal build: the targets
// stay built and their rules stay true in every configuration, fuzzer or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/ini_target.h"
#include "fuzz/journal_target.h"
#include "fuzz/receipt_target.h"
#include "fuzz/reply_target.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

TEST(ReliabilityFuzzCorpus, EveryKeptInputHoldsItsTargetsRules) {
  const fs::path corpus = fs::path(__FILE__).parent_path() / "fuzz" / "corpus";
  struct Target {
    const char* name;
    const char* (*run)(const uint8_t*, size_t);
  } targets[] = {{"fuzz_ini", &fuzz::FuzzIni}, {"fuzz_receipt", &fuzz::FuzzReceipt}, {"fuzz_reply", &fuzz::FuzzReply},
                      {"fuzz_journal", &fuzz::FuzzJournal}};
  for (const Target& t : targets) {
    size_t inputs = 0;
    for (const auto& e : fs::directory_iterator(corpus / t.name)) {
      std::ifstream f(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const char* broken = t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      EXPECT_EQ(broken, nullptr) << t.name << " " << e.path().filename() << ": " << (broken ? broken : "");
      ++inputs;
    }
    EXPECT_GT(inputs, 0u) << t.name;
  }
}

}  // namespace
}  // namespace kestovar
