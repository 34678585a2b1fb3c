/*
 * Delegates parsing to ParseWholeNumber, hex prefixes allowed, and turns its empty result into a
 * ConversionError quoting the field.
 */
#include "ops/number.h"

#include <string>

#include "config/errors.h"
#include "config/whole_number.h"

namespace kestovar {

int32_t StrToInt(std::string_view field) {
  const std::optional<int32_t> v = ParseWholeNumber(field, HexPrefixes::kDollarX0xOrBareX);
  if (!v) throw ConversionError(std::string(field));
  return *v;
}

}  // namespace kestovar
