/*
 * Turns a port_spec into its device name and error label; a missing device throws before *label is
 * written.
 */
#include "platform/serial.h"

#include "config/errors.h"

namespace kestovar {

std::string DeviceToOpen(const PortSpec& port_spec, std::string* label) {
  const std::string device = DevicePath(port_spec);
  if (device.empty()) throw PortOpenError(port_spec.Name() + ": no device for this port (set Device=)", "no device");
  *label = port_spec.Name() + " (" + device + ")";
  return device;
}

}  // namespace kestovar
