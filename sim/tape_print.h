#pragma once
// A closed receipt as the register's paper tape would show it, in UTF-8: names and texts turned
// back from the register's code page, amounts as units.hundredths, quantities as
// units.thousandths, voided lines marked, the total at the end.
#include <cstdint>
#include <string>

#include "tape.h"

namespace kestovar {

// Hundredths as "units.hh" (1234 -> "12.34", 7 -> "0.07").
std::string FormatAmount(uint64_t hundredths);

// Thousandths as "units.ttt" (2000 -> "2.000", 500 -> "0.500").
std::string FormatQuantity(uint64_t thousandths);

// Register code-page bytes (as printed) as UTF-8, trailing spaces trimmed.
std::string DeviceTextToUtf8(const std::string& device_text);

// The whole receipt, one line per tape row, each ending in '\n'.
std::string PrintTape(const TapeReceipt& receipt);

}  // namespace kestovar
