#pragma once
// Windows-1251 text shown as UTF-8, for the simulator's paper tape.
#include <string>
#include <string_view>

namespace kestovar {

// Each byte of Windows-1251 text as its UTF-8 character. Bytes below 0x80 pass unchanged; the
// one unassigned byte (0x98) becomes U+FFFD.
std::string Windows1251ToUtf8(std::string_view text);

}  // namespace kestovar
