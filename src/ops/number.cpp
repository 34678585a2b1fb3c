#include "ops/number.h"

#include <cstdint>
#include <string>

#include "config/errors.h"

namespace kestovar {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t StrToInt(std::string_view field) {
  const auto fail = [&]() -> int32_t { throw ConversionError(std::string(field)); };
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';

  bool hex = false;
  if (i < field.size() && (field[i] == '$' || field[i] == 'x' || field[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < field.size() && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == field.size()) return fail();

  // The magnitude, kept below the limit of its form so it never wraps.
  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
  uint64_t value = 0;
  for (; i < field.size(); ++i) {
    const int d = hex ? HexValue(field[i]) : (field[i] >= '0' && field[i] <= '9' ? field[i] - '0' : -1);
    if (d < 0) return fail();
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (value > limit) return fail();
  }
  if (hex) {
    // A hex form spells the 32 bits of the number: $FFFFFFFF is -1.
    auto bits = static_cast<uint32_t>(value);
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

}  // namespace kestovar
