#pragma once
// The register's commands and key codes, and the one composer of a key-press request.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar {

inline constexpr uint8_t CMD_PROBE = 0x10;
inline constexpr uint8_t CMD_SUM = 0x2C;
inline constexpr uint8_t CMD_KEYS = 0x2D;
inline constexpr uint8_t CMD_TEXT = 0x2E;
inline constexpr uint8_t CMD_LOCK = 0x39;
inline constexpr uint8_t CMD_ARTICLE = 0x46;

inline constexpr uint8_t KEY_DIGIT_0 = 0x30;  // digits 0..9 are 0x30..0x39
inline constexpr uint8_t KEY_POINT = 0x1E;
inline constexpr uint8_t KEY_TIMES = 0x1A;
inline constexpr uint8_t KEY_ARTICLE = 0x0F;
inline constexpr uint8_t KEY_AMOUNT = 0x01;
inline constexpr uint8_t KEY_CLOSE_ALT = 0x21;
inline constexpr uint8_t KEY_CLOSE = 0x20;
inline constexpr uint8_t KEY_CLEAR = 0x1B;
inline constexpr uint8_t KEY_ADJUST = 0x1F;
inline constexpr uint8_t KEY_PERCENT = 0x25;

// The key code of a decimal digit character '0'..'9'.
inline constexpr uint8_t DigitKey(char digit) { return static_cast<uint8_t>(digit); }

// The text after the address of a key-press request: "2D", N + 1, N, then the N key codes.
std::string KeyPressBody(const std::vector<uint8_t>& keys);

// The name of a command or key code for traces ("CMD_KEYS", "KEY_CLOSE", "7" for a digit key);
// a code without a name gives its hex value.
std::string CommandName(uint8_t code);
std::string KeyName(uint8_t code);

}  // namespace kestovar
