#include "model_rig.h"

#include "link/frame.h"

namespace kestovar {

std::string WithChecksumHex(const std::string& request_text) {
  Bytes b = HexToBytes(request_text);
  b.push_back(FrameChecksum(b));
  return BytesToHex(b);
}

std::string ReplyHex(uint8_t address, uint8_t command, const std::string& data_hex) {
  return WithChecksumHex("AA55" + HexByte(address) + HexByte(command) +
                         HexByte(static_cast<uint8_t>(data_hex.size() / 2)) + data_hex);
}

}  // namespace kestovar
