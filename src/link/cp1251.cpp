/*
 * Converts single characters between Windows-1251 and Unicode by range: ASCII stands for itself,
 * 0xC0..0xFF is an offset from the first Cyrillic letter, and the 64 bytes between go through
 * kHigh. Both directions use the same table and letter bounds, so they stay inverse to each other.
 * Whole text becomes UTF-8 by looking up each byte and encoding the result, with no state kept
 * between calls.
 */
#include "link/cp1251.h"

namespace kestovar {
namespace {

// Zero can mark the gap in the table because U+0000 is below 0x80 and is answered before the table
// is read.
constexpr char32_t kUnassigned = 0;

// The characters of 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order.
constexpr char32_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,       // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,       // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,       // 90
    kUnassigned, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,       // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,       // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,       // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,       // B8
};

constexpr char32_t kFirstLetter = 0x0410;  // А, byte 0xC0
constexpr char32_t kLastLetter = 0x044F;   // я, byte 0xFF

}  // namespace

std::optional<char32_t> Windows1251ToUnicode(uint8_t byte) {
  if (byte < 0x80) return byte;
  if (byte >= 0xC0) return kFirstLetter + (byte - 0xC0);
  const char32_t c = kHigh[byte - 0x80];
  if (c == kUnassigned) return std::nullopt;
  return c;
}

std::optional<uint8_t> UnicodeToWindows1251(char32_t c) {
  if (c < 0x80) return static_cast<uint8_t>(c);
  // For example U+0430 is 0x20 past the first letter and gives byte 0xE0.
  if (c >= kFirstLetter && c <= kLastLetter) return static_cast<uint8_t>(0xC0 + (c - kFirstLetter));
  // The 63 others: a walk over a 64-entry table, only for the few such characters a receipt has.
  for (int k = 0; k < 64; ++k) {
    if (kHigh[k] == c && c != kUnassigned) return static_cast<uint8_t>(0x80 + k);
  }
  return std::nullopt;
}

// The lead byte tells the length and holds the top bits, and each byte after it holds six more:
// U+0410 becomes 0xD0 0x90.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Windows1251ToUtf8(std::string_view text) {
  std::string out;
  // Two bytes suffice for a Cyrillic letter; characters such as U+20AC take three, so the string
  // may still grow.
  out.reserve(text.size() * 2);
  for (char ch : text) AppendUtf8(out, Windows1251ToUnicode(static_cast<uint8_t>(ch)).value_or(char32_t{0xFFFD}));
  return out;
}

}  // namespace kestovar
