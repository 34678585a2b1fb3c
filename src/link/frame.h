#pragma once
// The frame codec: pure functions over text and bytes. Frames are composed as upper-case hex
// text (two digits a byte, most significant first) and turned into bytes only by the link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar {

using Bytes = std::vector<uint8_t>;

// Upper-case hex of a byte (2 digits), a 16-bit number (4) and a 32-bit number (8).
std::string HexByte(uint8_t v);
std::string Hex16(uint16_t v);
std::string Hex32(uint32_t v);

// Every byte of a text as two hex digits, in order.
std::string HexOfText(std::string_view text);

// "AA55" followed by the address: the start of every request's text.
std::string RequestHead(uint8_t address);

// Hex digit pairs to bytes, high digit first. The text is composed by the system, so it is even
// and upper-case; a stray character counts as 0.
Bytes HexToBytes(std::string_view hex);

// Bytes to upper-case hex text.
std::string BytesToHex(const uint8_t* data, size_t n);
inline std::string BytesToHex(const Bytes& b) { return BytesToHex(b.data(), b.size()); }

// The checksum of a frame given from its start bytes through its last data byte: the bytes from
// the third on, summed modulo 256, and negated (0 stays 0). Fewer than three bytes give 0.
uint8_t FrameChecksum(const uint8_t* data, size_t n);
inline uint8_t FrameChecksum(const Bytes& b) { return FrameChecksum(b.data(), b.size()); }

// Text for the register's printer and display: Windows-1251 letters 0xC0..0xFF lowered by 0x40,
// other bytes unchanged, the result cut to 25 bytes.
std::string ToDeviceText(std::string_view text);

// The inverse letter mapping (0x80..0xBF raised by 0x40), for showing what a register printed.
std::string FromDeviceText(std::string_view text);

// The number written in hex digits: "1".."9" and "A".."F" count, any other character (lower case,
// "0") counts 0. An empty text sets *error_flag and gives 0. More than eight digits raise
// OverflowError.
uint32_t HexToInt(std::string_view hex, bool* error_flag);

}  // namespace kestovar
