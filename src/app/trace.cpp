#include "app/trace.h"

#include <cstddef>

#include "link/frame.h"
#include "ops/codes.h"

namespace kestovar {
namespace {

// Frame layout: AA 55, address, command, data length L, L data bytes, checksum.
constexpr size_t kCommandAt = 3;
constexpr size_t kDataAt = 5;

std::string Head(const PortSpec& port, char direction, std::string_view hex) {
  std::string line = "kestovar: trace " + port.Name() + " " + direction + " ";
  line += hex.empty() ? std::string_view("(no reply)") : hex;
  return line;
}

// One more word on the line. (Appending in place also keeps a false -Wrestrict alarm of the
// compiler on `" " + std::string` out of release builds.)
void Append(std::string& line, const std::string& word) {
  line += ' ';
  line += word;
}

}  // namespace

std::string DescribeSent(const PortSpec& port, std::string_view hex) {
  std::string line = Head(port, '>', hex);
  const Bytes b = HexToBytes(hex);
  if (b.size() <= kCommandAt) return line;
  Append(line, CommandName(b[kCommandAt]));
  // A key request's data: the number of keys, then the keys. Only what the frame holds is named.
  if (b[kCommandAt] == CMD_KEYS && b.size() > kDataAt) {
    const size_t count = b[kDataAt];
    for (size_t k = 0; k < count && kDataAt + 1 + k < b.size() - 1; ++k) {
      Append(line, KeyName(b[kDataAt + 1 + k]));
    }
  }
  return line;
}

std::string DescribeReceived(const PortSpec& port, std::string_view hex, uint8_t result) {
  std::string line = Head(port, '<', hex);
  const Bytes b = HexToBytes(hex);
  if (b.size() > kCommandAt) Append(line, CommandName(b[kCommandAt]));
  Append(line, "result");
  Append(line, std::to_string(result));
  return line;
}

std::string DescribeDropped(const PortSpec& port, std::string_view hex) {
  std::string line = Head(port, '<', hex);
  const Bytes b = HexToBytes(hex);
  if (b.size() > kCommandAt && b[0] == 0xAA && b[1] == 0x55) Append(line, CommandName(b[kCommandAt]));
  Append(line, "dropped: late reply to an earlier request");
  return line;
}

void LineTrace::Sent(const PortSpec& port, std::string_view hex) { sink_(DescribeSent(port, hex)); }

void LineTrace::Received(const PortSpec& port, std::string_view hex, uint8_t result) {
  sink_(DescribeReceived(port, hex, result));
}

void LineTrace::Dropped(const PortSpec& port, std::string_view hex) { sink_(DescribeDropped(port, hex)); }

}  // namespace kestovar
