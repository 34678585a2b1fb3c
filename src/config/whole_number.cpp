/*
 * Turns text into a signed 32-bit number in one pass: spaces, sign, prefix, then digits gathered
 * in a 64-bit magnitude. The sign is applied last, because the allowed magnitude depends on both
 * sign and base.
 */
#include "config/whole_number.h"

namespace kestovar {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> ParseWholeNumber(std::string_view text, HexPrefixes prefixes) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  const bool bare_x = prefixes == HexPrefixes::kDollarX0xOrBareX;
  if (i < text.size() && (text[i] == '$' || (bare_x && (text[i] == 'x' || text[i] == 'X')))) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Rejects an empty text, a lone "-" and a bare "$", which would otherwise come out as 0.
  if (i == text.size()) return std::nullopt;

  // The magnitude is kept below the limit of its form at every digit, so it never wraps.
  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
  const uint64_t base = hex ? 16 : 10;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = HexValue(text[i]);
    // HexValue also accepts letters, so the base test is what stops "1A" as a decimal.
    if (d < 0 || static_cast<uint64_t>(d) >= base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
    if (value > limit) return std::nullopt;
  }
  if (hex) {
    // A hex form spells the 32 bits of the number.
    auto bits = static_cast<uint32_t>(value);
    // Negation wraps modulo 2^32: "-$1" becomes 0xFFFFFFFF, which is -1.
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }
  // Negated in 64 bits because 2147483648, allowed after "-", does not fit int32_t.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

}  // namespace kestovar
