// Hostile receipt content: bytes no sales application should write. Each has one clear
// outcome; none hangs or costs memory by its size.
#include <gtest/gtest.h>

#include "model_rig.h"
#include "ops/codes.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

using reliability::SaleLine;
using reliability::SoakRandom;

const std::string kSale = SaleLine("BREAD", 150, 2000);  // 3.00

TEST(ReliabilityHostile, ContentThatIsNotAReceiptFile) {
  struct Case {
    const char* what;
    std::string content;
    uint64_t total;                  // of the one receipt registered; 0: none is registered
    std::vector<std::string> texts;  // the texts it holds
  } cases[] = {
      // A line beginning with NUL is no line kind; NUL inside a text line is printed as it is.
      {"NUL bytes", std::string(40, '\0') + "\n:ab" + std::string(1, '\0') + "cd\n" + kSale + "\n", 300,
       {":ab" + std::string(1, '\0') + "cd"}},
      // A sale line is judged by its first 38 bytes, whatever follows; a text line prints 25.
      // (A file over MaxReceiptBytes, 16 MiB by default, is held back instead: see the cycle tests.)
      {"a 15 MB line", kSale + std::string(15u << 20, '7') + "\n:" + std::string(1000, 'x') + "\n", 300,
       {":" + std::string(24, 'x')}},
      {"only carriage returns", std::string(100000, '\r'), 0, {}},
      {"Ctrl-Z first", "\x1A" + kSale + "\n:never\n", 0, {}},
      {"an empty file", "", 0, {}},
  };
  for (const auto& c : cases) {
    CycleRig rig;
    rig.Put(1, "x.bon", c.content);
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly) << c.what;
    EXPECT_FALSE(rig.Exists(1, "x.bon")) << c.what;
    const auto registered = rig.Registered();
    if (c.total == 0) {
      EXPECT_TRUE(rig.model().tape().empty()) << c.what;  // an empty receipt leaves no tape entry
    } else {
      ASSERT_EQ(registered.size(), 1u) << c.what;
      EXPECT_EQ(registered[0].total, c.total) << c.what;
      EXPECT_EQ(Texts(registered[0]), c.texts) << c.what;
    }
    EXPECT_TRUE(rig.errors.empty()) << c.what << ": " << (rig.errors.empty() ? "" : rig.errors[0]);
  }
}

TEST(ReliabilityHostile, RandomBinaryIsRegisteredOnceOrStays) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SoakRandom rnd(seed);
    std::string bytes;
    const uint64_t n = rnd.Between(1, 64 * 1024);
    for (uint64_t k = 0; k < n; ++k) {
      // Mostly line material, so lines of every kind turn up.
      static const std::string kAlphabet = "0123456789#:-%PYVD \r\n\x1A\xA4\xB0\xC0\xFF";
      bytes += rnd.PerMille(700) ? kAlphabet[rnd.Below(kAlphabet.size())] : static_cast<char>(rnd.Below(256));
    }
    CycleRig rig;
    rig.Put(1, "x.bon", bytes);
    for (int k = 0; k < 3; ++k) rig.Cycle();
    const size_t registered = rig.Registered().size();
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (rig.Exists(1, "x.bon")) {
      EXPECT_EQ(registered, 0u);  // an attempt that fails never leaves a registered receipt
    } else {
      EXPECT_LE(registered, 1u);  // a file whose lines add up to 0 leaves none
    }
  }
}

TEST(ReliabilityHostile, ASumModeTotalTheRegisterCannotShowIsNeverKeyed) {
  // 42 000 000.00 x 100: 4 200 000 000 hundredths, above 0xF0000000, which the register's sum
  // query shows as an empty receipt: keyed, it would stay open there unseen.
  CycleRig rig;
  rig.reg().Artik = false;
  rig.Put(1, "x.bon", ":huge\n" + SaleLine("GOLD", 42000000, 100000) + "\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], "kestovar: KA1 (COM1): " + rig.reg().Path + "x.bon:2: Range check error");
  for (int k = 0; k < 2; ++k) rig.Cycle();
  for (const std::string& s : rig.SentText()) EXPECT_NE(s.substr(0, 10), "AA55012D0D") << "the amount was keyed";
  EXPECT_EQ(rig.model().open_sum(), 0u);
  EXPECT_TRUE(rig.Registered().empty());
  EXPECT_TRUE(rig.Exists(1, "x.bon"));  // held back until it changes
}

}  // namespace
}  // namespace kestovar
