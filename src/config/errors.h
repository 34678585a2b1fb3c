#pragma once
// The errors that end a start-up step or a polling cycle. Their messages are the texts the
// operator sees, so they are fixed here once.
#include <stdexcept>
#include <string>
#include <utility>

namespace kestovar {

// An error caused by what a receipt line or a configuration value contains: a file whose line
// raised one is held back until it changes, because trying it again cannot help.
class ContentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value does not fit the field it is stored into.
class RangeError : public ContentError {
 public:
  RangeError() : ContentError("Range check error") {}
};

// Whole-number arithmetic left its type.
class OverflowError : public ContentError {
 public:
  OverflowError() : ContentError("Integer overflow") {}
};

// A numeric field is not a whole number; the message quotes the field as it stands.
class ConversionError : public ContentError {
 public:
  explicit ConversionError(const std::string& text)
      : ContentError("'" + text + "' is not a valid integer value") {}
};

// The serial port could not be opened, configured, written or read. The message names the
// port, the device and the OS reason.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The port could not be opened at all (no such device, no permission, in use): nothing was
// sent. reason() is the OS's reason alone ("Permission denied"), for a one-line summary.
class PortOpenError : public SerialError {
 public:
  PortOpenError(const std::string& message, std::string reason)
      : SerialError(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// A stop (SIGTERM, SIGINT) was requested: unwinds the cycle at the next exchange boundary.
class StopRequested : public std::runtime_error {
 public:
  StopRequested() : std::runtime_error("stopped") {}
};

}  // namespace kestovar
