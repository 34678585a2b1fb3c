// The portable 128-bit number of the sum-mode rounding, against the compiler's own where it has
// one (64-bit builds), over random and edge values: shifts, sums, differences, products and
// the division by 1000. The 32-bit build checks the edge values it can compute by hand.
#include <gtest/gtest.h>

#include <random>

#include "ops/u128.h"

namespace kestovar {
namespace {

TEST(OpsU128, EdgeValuesByHand) {
  const U128 max64(~uint64_t{0});
  EXPECT_EQ(max64 + U128(1), U128(1, 0));                  // the carry into the high half
  EXPECT_EQ(U128(1, 0) - U128(1), max64);                  // the borrow out of it
  EXPECT_EQ(U128::Mul64(~uint64_t{0}, ~uint64_t{0}), U128(~uint64_t{0} - 1, 1));  // (2^64-1)^2
  EXPECT_EQ(U128(1) << 64, U128(1, 0));
  EXPECT_EQ(U128(1, 0) >> 64, U128(1));
  EXPECT_EQ(U128(0x8000000000000000u, 0) >> 127, U128(1));
  uint32_t rem = 0;
  EXPECT_EQ((U128(1) << 100).DivSmall(1000, &rem), U128(0x4189374ull, 0xBC6A7EF9DB22D0E5ull));
  EXPECT_EQ(rem, 376u);  // 2^100 = 1267650600228229401496703205376
  EXPECT_TRUE(U128(1, 0) > max64);
  EXPECT_TRUE(max64 < U128(1, 0));
  EXPECT_EQ(static_cast<uint64_t>(U128(7, 9)), 9u);
}

#ifdef __SIZEOF_INT128__
using Native = unsigned __int128;

U128 FromNative(Native v) { return U128(static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)); }

TEST(OpsU128, AgreesWithTheCompilersOwn) {
  std::mt19937_64 rng(20261222);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t a64 = rng() >> (rng() % 64), b64 = rng() >> (rng() % 64);
    const Native a = (Native{rng() >> (rng() % 64)} << 64) | a64;
    const Native b = (Native{rng() >> (rng() % 64)} << 64) | b64;
    const int s = static_cast<int>(rng() % 128);
    SCOPED_TRACE(i);
    EXPECT_EQ(FromNative(a) + FromNative(b), FromNative(a + b));
    EXPECT_EQ(FromNative(a) - FromNative(b), FromNative(a - b));
    EXPECT_EQ(FromNative(a) << s, FromNative(a << s));
    EXPECT_EQ(FromNative(a) >> s, FromNative(a >> s));
    EXPECT_EQ(FromNative(a) & FromNative(b), FromNative(a & b));
    EXPECT_EQ(FromNative(a) | FromNative(b), FromNative(a | b));
    EXPECT_EQ(FromNative(a) < FromNative(b), a < b);
    EXPECT_EQ(FromNative(a) > FromNative(b), a > b);
    EXPECT_EQ(U128::Mul64(a64, b64), FromNative(Native{a64} * b64));
    const uint32_t d = static_cast<uint32_t>(rng() % 0xFFFFFFFFu) + 1;
    for (uint32_t divisor : {1000u, d}) {
      uint32_t rem = 0;
      EXPECT_EQ(FromNative(a).DivSmall(divisor, &rem), FromNative(a / divisor));
      EXPECT_EQ(rem, static_cast<uint32_t>(a % divisor));
    }
  }
}
#endif

}  // namespace
}  // namespace kestovar
