/*
 * Composes the part of a key-press request that follows RequestHead, and names command and key
 * codes for traces.
 */
#include "ops/codes.h"

#include "config/checked.h"
#include "link/frame.h"

namespace kestovar {

std::string KeyPressBody(const std::vector<uint8_t>& keys) {
  // A single KEY_CLOSE gives "2D020120": the length byte 2 covers the count byte and one key. At
  // most 254 keys fit, since 255 would overflow the length.
  const auto n = Narrow<uint8_t>(keys.size());
  std::string body = HexByte(CMD_KEYS) + HexByte(CheckedAdd<uint8_t>(n, 1)) + HexByte(n);
  for (uint8_t k : keys) body += HexByte(k);
  return body;
}

std::string CommandName(uint8_t code) {
  switch (code) {
    case CMD_PROBE: return "CMD_PROBE";
    case CMD_SUM: return "CMD_SUM";
    case CMD_KEYS: return "CMD_KEYS";
    case CMD_TEXT: return "CMD_TEXT";
    case CMD_LOCK: return "CMD_LOCK";
    case CMD_ARTICLE: return "CMD_ARTICLE";
    default: return HexByte(code);
  }
}

std::string KeyName(uint8_t code) {
  // Digit key codes equal their ASCII characters, so 0x37 is itself the text "7".
  if (code >= KEY_DIGIT_0 && code <= KEY_DIGIT_0 + 9) return std::string(1, static_cast<char>(code));
  switch (code) {
    case KEY_POINT: return "KEY_POINT";
    case KEY_TIMES: return "KEY_TIMES";
    case KEY_ARTICLE: return "KEY_ARTICLE";
    case KEY_AMOUNT: return "KEY_AMOUNT";
    case KEY_CLOSE_ALT: return "KEY_CLOSE_ALT";
    case KEY_CLOSE: return "KEY_CLOSE";
    case KEY_CLEAR: return "KEY_CLEAR";
    case KEY_ADJUST: return "KEY_ADJUST";
    case KEY_PERCENT: return "KEY_PERCENT";
    default: return HexByte(code);
  }
}

}  // namespace kestovar
