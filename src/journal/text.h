#pragma once
// Names as text: a receipt file's name is bytes, and the sales application on a Windows till
// writes it in Windows-1251, the receipts' code page. What a person or a JSON reader is shown is
// valid UTF-8: a name that is UTF-8 already as it is, any other byte read as Windows-1251; the
// raw bytes go beside it in hex, so nothing is lost.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestovar {

// The length of the UTF-8 sequence starting at s[i] (1 for ASCII), 0 when none starts there:
// overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Whether every byte is part of a UTF-8 sequence.
bool IsUtf8(std::string_view s);

// The bytes as text: UTF-8 sequences kept, every other byte read as Windows-1251 (the one
// unassigned byte, 0x98, as U+FFFD). A path whose folder was written in UTF-8 and whose name came
// in Windows-1251 reads right in both parts.
std::string TextOf(std::string_view bytes);

// The bytes as lower-case hex, two digits each.
std::string HexOf(std::string_view bytes);

}  // namespace kestovar
