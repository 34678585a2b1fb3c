#pragma once
// The Windows-1251 code page, the text the register's conversion and the receipt lines assume:
// the character each byte stands for, and the byte of each character it can hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovar {

// The Unicode character of a Windows-1251 byte; nullopt for 0x98, the one byte the code page
// leaves unassigned. Bytes below 0x80 are themselves.
std::optional<char32_t> Windows1251ToUnicode(uint8_t byte);

// The Windows-1251 byte of a Unicode character; nullopt when the code page cannot hold it.
std::optional<uint8_t> UnicodeToWindows1251(char32_t c);

// Appends a Unicode character (up to U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// Each byte of Windows-1251 text as its UTF-8 character; the unassigned 0x98 becomes U+FFFD.
std::string Windows1251ToUtf8(std::string_view text);

}  // namespace kestovar
