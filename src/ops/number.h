#pragma once
// The whole-number conversion of numeric fields in receipt lines.
#include <cstdint>
#include <string_view>

namespace kestovar {

// Reads a field as a whole number: leading spaces, one optional sign, then decimal digits to the
// end of the field; or after the sign "$", "x", "X", "0x", "0X" and hex digits of either case
// (up to 32 bits, taken as a signed 32-bit value). The value must lie in the signed 32-bit range.
// Anything else raises ConversionError quoting the field as it stands, spaces included.
int32_t StrToInt(std::string_view field);

}  // namespace kestovar
