#pragma once
// The one whole-number reading behind numeric receipt fields and integer settings.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestovar {

// Which prefixes, after the optional sign, introduce hexadecimal digits.
enum class HexPrefixes {
  kDollarOr0x,       // "$", "0x", "0X" (settings)
  kDollarX0xOrBareX  // also a bare "x" or "X" (receipt fields)
};

// Leading spaces, one optional sign, then decimal digits to the end of the text (the value in
// the signed 32-bit range), or after a hex prefix hex digits of either case spelling at most 32
// bits ($FFFFFFFF is -1). nullopt for anything else: no digits, a stray character, out of range.
std::optional<int32_t> ParseWholeNumber(std::string_view text, HexPrefixes prefixes);

}  // namespace kestovar
