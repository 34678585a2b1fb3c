#pragma once
// What every operation works on: the shared state and the platform services. A test builds its
// own context from virtual services; the program builds one from the system's.
#include <cstdint>
#include <string_view>

#include "config/state.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "platform/stop.h"

namespace kestovar {

// Sees every frame the link sends and receives (--trace).
class FrameTrace {
 public:
  virtual ~FrameTrace() = default;
  // A request as sent, checksum included, as upper-case hex text.
  virtual void Sent(const PortSpec& port, std::string_view hex) = 0;
  // The reply text left for the caller (empty when no reply started) and the result code.
  virtual void Received(const PortSpec& port, std::string_view hex, uint8_t result) = 0;
  // Bytes let pass before a request: a late reply to an earlier one (no line by default).
  virtual void Dropped(const PortSpec& /*port*/, std::string_view /*hex*/) {}
};

struct Context {
  State& state;
  Clock& clock;
  SerialPorts& ports;
  FileSystem& files;
  Beeper& beeper;
  StopSignal& stop;
  FrameTrace* trace = nullptr;
};

}  // namespace kestovar
