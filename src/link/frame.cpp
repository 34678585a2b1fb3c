/*
 * Converts between numbers, bytes and the hex text of frames, computes the frame checksum, and
 * shifts letters to and from the register's own character range. All hex output goes through
 * HexByte, so digit case and order are settled in one place. The functions share only constant
 * data and can be called in any order.
 */
#include "link/frame.h"

#include "config/checked.h"

namespace kestovar {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

uint8_t NibbleOf(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// A digit's value for HexToInt, where "0", lower case and anything else count 0.
uint32_t HexToIntDigit(char c) {
  if (c >= '1' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  return 0;
}

}  // namespace

std::string HexByte(uint8_t v) { return {kDigits[v >> 4], kDigits[v & 0x0F]}; }

std::string Hex16(uint16_t v) {
  return HexByte(static_cast<uint8_t>(v >> 8)) + HexByte(static_cast<uint8_t>(v));
}

std::string Hex32(uint32_t v) {
  return Hex16(static_cast<uint16_t>(v >> 16)) + Hex16(static_cast<uint16_t>(v));
}

std::string HexOfText(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) out += HexByte(static_cast<uint8_t>(c));
  return out;
}

std::string RequestHead(uint8_t address) { return "AA55" + HexByte(address); }

Bytes HexToBytes(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  // A lone last digit is dropped: "ABC" gives only 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(NibbleOf(hex[i]) << 4 | NibbleOf(hex[i + 1])));
  }
  return out;
}

std::string BytesToHex(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += HexByte(data[i]);
  return out;
}

uint8_t FrameChecksum(const uint8_t* data, size_t n) {
  if (n < 3) return 0;
  unsigned sum = 0;
  for (size_t i = 2; i < n; ++i) sum = (sum + data[i]) & 0xFF;
  // The checksum brings the sum to a multiple of 256: for AA 55 00 6F 00 the sum is 0x6F and the
  // result 0x91.
  return static_cast<uint8_t>(sum == 0 ? 0 : 256 - sum);
}

std::string ToDeviceText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    // The mapping loses information: 0xC0 and 0x80 both leave as 0x80, which FromDeviceText turns
    // into 0xC0.
    out += static_cast<char>(b >= 0xC0 ? b - 0x40 : b);
  }
  if (out.size() > 25) out.resize(25);
  return out;
}

std::string FromDeviceText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    out += static_cast<char>(b >= 0x80 && b <= 0xBF ? b + 0x40 : b);
  }
  return out;
}

uint32_t HexToInt(std::string_view hex, bool* error_flag) {
  // The flag is set here but never cleared, so a caller that tests it must reset it first.
  if (hex.empty()) {
    *error_flag = true;
    return 0;
  }
  uint32_t result = 0;
  uint32_t weight = 1;
  for (size_t k = hex.size(); k-- > 0;) {
    // The weight grows only when another digit follows, so eight digits end at 16^7 and fit. A
    // ninth needs 16^8, which overflows even if that digit is 0.
    if (k != hex.size() - 1) weight = CheckedMul<uint32_t>(weight, 16);
    result = CheckedAdd<uint32_t>(result, CheckedMul<uint32_t>(HexToIntDigit(hex[k]), weight));
  }
  return result;
}

}  // namespace kestovar
