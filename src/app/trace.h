#pragma once
// --trace: every frame sent and received, one readable line each.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/context.h"

namespace kestovar {

// The line for a request as sent (`hex` includes its checksum), e.g.
// "kestovar: trace COM1 > AA55012D02011BB5 CMD_KEYS KEY_CLEAR": the hex text, the command by
// name, and for CMD_KEYS the keys by name.
std::string DescribeSent(const PortSpec& port, std::string_view hex);

// The line for a reply (`hex` empty when none started) and the exchange's result code, e.g.
// "kestovar: trace COM1 < AA55012D020000CE CMD_KEYS result 0", or
// "kestovar: trace COM1 < (no reply) result 1".
std::string DescribeReceived(const PortSpec& port, std::string_view hex, uint8_t result);

// The line for bytes let pass before a request, e.g.
// "kestovar: trace COM1 < AA55012C12...C1 CMD_SUM dropped: late reply to an earlier request".
std::string DescribeDropped(const PortSpec& port, std::string_view hex);

// A FrameTrace that hands each line to `sink` (the program writes it to stderr).
class LineTrace : public FrameTrace {
 public:
  explicit LineTrace(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
  void Sent(const PortSpec& port, std::string_view hex) override;
  void Received(const PortSpec& port, std::string_view hex, uint8_t result) override;
  void Dropped(const PortSpec& port, std::string_view hex) override;

 private:
  std::function<void(const std::string&)> sink_;
};

}  // namespace kestovar
