#include "model_rig.h"

#include "link/frame.h"
#include "ops/codes.h"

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

std::vector<std::string> Texts(const TapeReceipt& r) {
  std::vector<std::string> out;
  for (const TapeEntry& e : r.entries) {
    if (e.kind == EntryKind::kText) out.push_back(e.text);
  }
  return out;
}

std::string IdentityReplyHex(const RegisterModel& model) {
  return ReplyHex(model.ReplyAddress(), model.ReplyCommand(CMD_PROBE), BytesToHex(model.identity().data(), 8));
}

}  // namespace kestovar
