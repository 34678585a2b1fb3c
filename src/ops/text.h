#pragma once
// Free text on the receipt.
#include <string_view>

#include "link/context.h"

namespace kestovar {

// True when a line's first byte makes it a text line: ':', ' ', 0xA4, 0xB0, 0xB4 or '('.
bool IsTextLineStart(std::string_view line);

// Prints a text line (letters converted, cut to 25, padded to 36) with its pauses; ErrorFlag :=
// the exchange failed. Does nothing for a line that is not a text line.
void PrintTextLine(Context& ctx, std::string_view line);

}  // namespace kestovar
