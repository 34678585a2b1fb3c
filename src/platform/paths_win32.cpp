// The Windows places: the receipt folder the register table has always defaulted to.
#include "platform/paths.h"

namespace kestovar {

std::string DefaultReceiptPath() { return "c:\\temp\\"; }

// Windows takes either; the backslash is its own.
const char* PathSeparators() { return "\\/"; }

}  // namespace kestovar
