// The frame codec against hand-checked frames and values.
#include <gtest/gtest.h>

#include "config/errors.h"
#include "link/frame.h"
#include "ops/codes.h"

namespace kestovar {
namespace {

// Worked frames: the request text as composed, and its bytes with the checksum appended.
struct FrameCase {
  const char* what;
  std::string text;
  Bytes bytes;
};

Bytes WithChecksum(const std::string& text) {
  Bytes b = HexToBytes(text);
  b.push_back(FrameChecksum(b));
  return b;
}

TEST(LinkFrame, WorkedFramesAndChecksums) {
  const FrameCase cases[] = {
      {"probe of address 0", RequestHead(0) + "1000", {0xAA, 0x55, 0x00, 0x10, 0x00, 0xF0}},
      {"sum query of address 1", RequestHead(1) + "2C00", {0xAA, 0x55, 0x01, 0x2C, 0x00, 0xD3}},
      // 0x01 + 0x2D + 0x02 + 0x01 + 0x1B = 0x4C; 0x100 - 0x4C = 0xB4
      {"KEY_CLEAR to address 1", RequestHead(1) + KeyPressBody({KEY_CLEAR}),
       {0xAA, 0x55, 0x01, 0x2D, 0x02, 0x01, 0x1B, 0xB4}},
      // 0x01 + 0x2D + 0x04 + 0x03 + 0x31 + 0x32 + 0x20 = 0xB8; 0x100 - 0xB8 = 0x48
      {"keys 1, 2, KEY_CLOSE", RequestHead(1) + KeyPressBody({DigitKey('1'), DigitKey('2'), KEY_CLOSE}),
       {0xAA, 0x55, 0x01, 0x2D, 0x04, 0x03, 0x31, 0x32, 0x20, 0x48}},
      // 0x80 + 0x80 + 0x00 = 0x100: a sum of 0 modulo 256 gives checksum 0
      {"sum of 256 gives 0", "AA55" + HexByte(0x80) + HexByte(0x80) + "00",
       {0xAA, 0x55, 0x80, 0x80, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithChecksum(c.text), c.bytes) << c.what;
    EXPECT_EQ(BytesToHex(c.bytes).substr(0, c.text.size()), c.text) << c.what;
  }
  EXPECT_EQ(RequestHead(1) + "2C00", "AA55012C00");
  EXPECT_EQ(RequestHead(1) + KeyPressBody({KEY_CLEAR}), "AA55012D02011B");
}

TEST(LinkFrame, ReplyTextAndChecksum) {
  const Bytes reply = {0xAA, 0x55, 0x00, 0x6F, 0x00, 0x91};
  EXPECT_EQ(BytesToHex(reply), "AA55006F0091");
  EXPECT_EQ(FrameChecksum(reply.data(), reply.size() - 1), 0x91);
  const uint8_t two[] = {0xAA, 0x55};
  EXPECT_EQ(FrameChecksum(two, 2), 0);  // shorter than three bytes
}

TEST(LinkFrame, NumberPieces) {
  EXPECT_EQ(HexByte(0), "00");
  EXPECT_EQ(HexByte(0xAB), "AB");
  EXPECT_EQ(Hex16(0x0102), "0102");
  EXPECT_EQ(Hex16(12), "000C");
  EXPECT_EQ(Hex32(2000), "000007D0");
  EXPECT_EQ(Hex32(0xFFFFFFFFu), "FFFFFFFF");
  EXPECT_EQ(HexOfText(std::string("A \xD5", 3)), "4120D5");
  EXPECT_EQ(HexToBytes("00FF7A"), (Bytes{0x00, 0xFF, 0x7A}));
}

TEST(LinkFrame, ToDeviceText) {
  // The Windows-1251 word for bread becomes the register's code page letter by letter.
  EXPECT_EQ(ToDeviceText("\xD5\xEB\xFF\xE1"), "\x95\xAB\xBF\xA1");
  // Digits, Latin letters, punctuation and bytes below 0xC0 pass unchanged.
  const std::string plain = "09azAZ:(. \xA4\xB0\xB4\xBF";
  EXPECT_EQ(ToDeviceText(plain), plain);
  // Cut after the conversion: 30 letters give their first 25, converted.
  const std::string thirty(30, '\xC0');
  EXPECT_EQ(ToDeviceText(thirty), std::string(25, '\x80'));
  EXPECT_EQ(FromDeviceText("\x95\xAB\xBF\xA1 x"), "\xD5\xEB\xFF\xE1 x");
}

TEST(LinkFrame, HexToIntQuirks) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"00000064", 100}, {"000004D2", 1234}, {"FFFFFFFF", 0xFFFFFFFFu},
      {"00a0", 0},  // lower case counts as 0
      {"1x2", 0x102}, {"F", 15}, {"10", 16},
  };
  for (const auto& c : cases) {
    bool flag = false;
    EXPECT_EQ(HexToInt(c.text, &flag), c.value) << c.text;
    EXPECT_FALSE(flag) << c.text;
  }
  bool flag = false;
  EXPECT_EQ(HexToInt("", &flag), 0u);
  EXPECT_TRUE(flag);
  // Nine digits overflow the weight even when they are zeros.
  EXPECT_THROW(HexToInt("000000000", &flag), OverflowError);
  EXPECT_THROW(HexToInt("100000000", &flag), OverflowError);
}

TEST(LinkFrame, KeyNames) {
  EXPECT_EQ(KeyName(KEY_CLOSE_ALT), "KEY_CLOSE_ALT");
  EXPECT_EQ(KeyName(DigitKey('7')), "7");
  EXPECT_EQ(CommandName(CMD_KEYS), "CMD_KEYS");
  EXPECT_EQ(CommandName(0x99), "99");
}

}  // namespace
}  // namespace kestovar
