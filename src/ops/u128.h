#pragma once
// An unsigned 128-bit whole number for the exact sum-mode rounding: 32-bit compilers (the i686
// Windows build) have no unsigned __int128, and one type for every build keeps the rounding
// identical everywhere. Only the operations the rounding uses; all of them wrap modulo 2^128,
// as unsigned arithmetic does, and the rounding keeps its values far below that.
#include <cstdint>

namespace kestovar {

struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  constexpr U128() = default;
  constexpr U128(uint64_t v) : lo(v) {}  // NOLINT: converts like the built-in type
  constexpr U128(uint64_t high, uint64_t low) : hi(high), lo(low) {}

  // The low 64 bits.
  constexpr explicit operator uint64_t() const { return lo; }

  friend constexpr bool operator==(U128 a, U128 b) { return a.hi == b.hi && a.lo == b.lo; }
  friend constexpr bool operator!=(U128 a, U128 b) { return !(a == b); }
  friend constexpr bool operator<(U128 a, U128 b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
  friend constexpr bool operator>(U128 a, U128 b) { return b < a; }

  // Shifts by 0..127 bits.
  friend constexpr U128 operator<<(U128 a, int s) {
    if (s == 0) return a;
    if (s >= 64) return U128(a.lo << (s - 64), 0);
    return U128((a.hi << s) | (a.lo >> (64 - s)), a.lo << s);
  }
  friend constexpr U128 operator>>(U128 a, int s) {
    if (s == 0) return a;
    if (s >= 64) return U128(0, a.hi >> (s - 64));
    return U128(a.hi >> s, (a.lo >> s) | (a.hi << (64 - s)));
  }
  U128& operator>>=(int s) { return *this = *this >> s; }

  friend constexpr U128 operator+(U128 a, U128 b) {
    const uint64_t lo = a.lo + b.lo;
    return U128(a.hi + b.hi + (lo < a.lo ? 1 : 0), lo);
  }
  friend constexpr U128 operator-(U128 a, U128 b) {
    return U128(a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo);
  }
  friend constexpr U128 operator&(U128 a, U128 b) { return U128(a.hi & b.hi, a.lo & b.lo); }
  friend constexpr U128 operator|(U128 a, U128 b) { return U128(a.hi | b.hi, a.lo | b.lo); }

  // The full product of two numbers below 2^64 (the high halves are taken as 0).
  static constexpr U128 Mul64(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return U128(p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu));
  }

  // Quotient and remainder by a divisor of 1..2^32-1, limb by limb as on paper.
  constexpr U128 DivSmall(uint32_t d, uint32_t* rem) const {
    const uint32_t limbs[4] = {static_cast<uint32_t>(hi >> 32), static_cast<uint32_t>(hi),
                               static_cast<uint32_t>(lo >> 32), static_cast<uint32_t>(lo)};
    uint32_t q[4] = {};
    uint64_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const uint64_t cur = (r << 32) | limbs[i];
      q[i] = static_cast<uint32_t>(cur / d);
      r = cur % d;
    }
    *rem = static_cast<uint32_t>(r);
    return U128((uint64_t{q[0]} << 32) | q[1], (uint64_t{q[2]} << 32) | q[3]);
  }
};

}  // namespace kestovar
