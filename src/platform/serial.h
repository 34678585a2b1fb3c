#pragma once
// The serial port: opened for one exchange with fixed settings (9600 baud, 8N1, raw, no flow
// control, DTR and RTS off, exclusive), closed when the handle goes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestovar {

class StopSignal;

// Which port to open: the name "COM" + ComNo appears in every message; Device, when not empty,
// is the OS device to open instead of the one derived from ComNo.
struct PortSpec {
  uint8_t ComNo = 0;
  std::string Device;

  std::string Name() const { return "COM" + std::to_string(ComNo); }
};

// The OS device a port_spec opens (POSIX: Device, else /dev/ttyS<ComNo-1>; Windows: Device, else
// \\.\COM<ComNo>, which reaches ports above 9 too); empty when there is none (COM0 without a
// Device).
std::string DevicePath(const PortSpec& port_spec);

// The serial line a port_spec opens, to tell whether two registers share one: its device with
// symbolic links resolved where they can be (POSIX; Windows: the name upper-cased, "COM3" and
// "\\.\COM3" alike), else "COM<n>" when there is no device.
std::string LineKey(const PortSpec& port_spec);

// The device a port_spec opens, for the backends' Open: SerialError "COM<n>: no device for this port"
// when there is none. *label is set to "COM<n> (<device>)", the prefix of the port's errors.
std::string DeviceToOpen(const PortSpec& port_spec, std::string* label);

// One open port. Every failure raises SerialError naming the port, the device and the OS reason.
class SerialPort {
 public:
  virtual ~SerialPort() = default;  // closes the port, releasing its exclusivity

  // Discards what waits in both directions.
  virtual void Purge() = 0;

  // Writes all n bytes and returns when they have left (drained); bounded by 100 ms a byte plus
  // 1000 ms, after which it raises SerialError.
  virtual void Write(const uint8_t* data, size_t n) = 0;

  // Returns at once with up to cap bytes that have arrived; 0 when none has.
  virtual size_t Read(uint8_t* buf, size_t cap) = 0;

  // Waits until bytes are ready to read, timeout_ms has passed or a stop is requested, without
  // spinning. True when bytes are ready; false on time-out or stop (a time-out is no error).
  virtual bool WaitReadable(int64_t timeout_ms) = 0;
};

// Opens ports by port_spec.
class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // Opens and configures the port, exclusive; SerialError when it cannot.
  virtual std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) = 0;
};

// The OS's serial ports; their waits wake on `stop`.
std::unique_ptr<SerialPorts> NewSystemSerialPorts(StopSignal& stop);

}  // namespace kestovar
