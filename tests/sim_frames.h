#pragma once
// Requests for the register model's tests, composed from hex text with the codec, and the
// model's replies as hex text.
#include <cstdint>
#include <string>
#include <vector>

#include "link/frame.h"
#include "ops/codes.h"
#include "register_model.h"

namespace kestovar::simtest {

// A request frame from its text without checksum ("AA55...").
inline Bytes Request(const std::string& text) {
  Bytes b = HexToBytes(text);
  b.push_back(FrameChecksum(b));
  return b;
}

// The key-press request for `keys` to `address`.
inline Bytes Keys(uint8_t address, const std::vector<uint8_t>& keys) {
  return Request(RequestHead(address) + KeyPressBody(keys));
}

// The article request programming `number` with price, quantity and a 12-byte name.
inline Bytes Article(uint8_t address, uint16_t number, uint32_t price, uint32_t quantity,
                     const std::string& name12) {
  return Request(RequestHead(address) + "4623" + Hex16(number) + Hex32(price) + Hex32(quantity) +
                 "0102" + "00000000" + HexOfText(name12) + "0105" + "1000000000");
}

// The text request for a line (padded to 36 with spaces).
inline Bytes Text(uint8_t address, std::string line) {
  line.resize(36, ' ');
  return Request(RequestHead(address) + "2E24" + HexOfText(line));
}

// Reply bytes as hex text, ignoring their times.
inline std::string Hex(const std::vector<TimedByte>& reply) {
  Bytes b;
  for (const TimedByte& t : reply) b.push_back(t.byte);
  return BytesToHex(b);
}

inline RegisterModel::Identity Ident(uint8_t first) {
  RegisterModel::Identity id{};
  for (size_t k = 0; k < id.size(); ++k) id[k] = static_cast<uint8_t>(first + k);
  return id;
}

// Key ack and refusal to address 1, checksums worked out by hand:
// 01+2D+02 = 30 -> D0; 30+0F+FF = 13E -> 3E -> C2.
inline const std::string kAck1 = "AA55012D020000D0";
inline const std::string kRefused1 = "AA55012D020FFFC2";

}  // namespace kestovar::simtest
