// Serial ports on Windows: "\\.\COM<n>" (or Device=) opened for exclusive read and write,
// 9600 8N1 binary without flow control, DTR and RTS disabled, driver buffers of 2048 and 1024
// bytes. Reads return at once with what has arrived; a wait for bytes is a read of one byte
// whose total time-out is the time left, made in short slices so that a stop is seen soon.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "config/errors.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

constexpr DWORD kInQueue = 2048;
constexpr DWORD kOutQueue = 1024;
constexpr DWORD kWriteMsPerByte = 100;
constexpr DWORD kWriteMsExtra = 1000;
// The longest piece of a wait for bytes: a stop during a wait is seen within this.
constexpr int64_t kWaitSliceMs = 100;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// now + ms, saturating instead of overflowing.
int64_t DeadlineAfterMs(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t now = SteadyMs();
  if (ms <= 0) return now;
  if (ms >= kMax - now) return kMax;
  return now + ms;
}

class Win32SerialPort : public SerialPort {
 public:
  Win32SerialPort(std::string label, StopSignal& stop) : label_(std::move(label)), stop_(stop) {}

  ~Win32SerialPort() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  void Open(const std::string& device) {
    // No sharing: the port is ours alone until it is closed.
    handle_ = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      throw PortOpenError(label_ + ": cannot open: " + Win32Reason(err), Win32Reason(err));
    }
    // Nothing is sent before the port is set up: a failure here is a port that cannot be opened.
    try {
      if (!SetupComm(handle_, kInQueue, kOutQueue)) Fail("cannot set the buffer sizes", GetLastError());
      Configure();
      SetWaitMs(0);
    } catch (const SerialError& e) {
      throw PortOpenError(e.what(), "cannot be set up");
    }
  }

  void Purge() override {
    stash_size_ = 0;
    if (!PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) {
      Fail("cannot purge", GetLastError());
    }
  }

  void Write(const uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      // The driver bounds each write by the write time-outs: 100 ms a byte plus 1000 ms.
      const DWORD chunk = n - done > 0x10000 ? 0x10000 : static_cast<DWORD>(n - done);
      DWORD written = 0;
      if (!WriteFile(handle_, data + done, chunk, &written, nullptr)) {
        Fail("cannot write", GetLastError());
      }
      if (written < chunk) FailText("write timed out");
      done += written;
    }
  }

  size_t Read(uint8_t* buf, size_t cap) override {
    if (cap == 0) return 0;
    size_t got = 0;
    if (stash_size_ > 0) {
      buf[0] = stash_;
      stash_size_ = 0;
      got = 1;
    }
    if (got == cap) return got;
    SetWaitMs(0);
    const DWORD want = cap - got > 0x10000 ? 0x10000 : static_cast<DWORD>(cap - got);
    DWORD n = 0;
    if (!ReadFile(handle_, buf + got, want, &n, nullptr)) Fail("cannot read", GetLastError());
    return got + n;
  }

  bool WaitReadable(int64_t timeout_ms) override {
    if (stash_size_ > 0) return true;
    const int64_t deadline = DeadlineAfterMs(timeout_ms);
    for (;;) {
      if (stop_.Requested()) return false;
      const int64_t left = deadline - SteadyMs();
      const int64_t slice = left <= 0 ? 0 : (left < kWaitSliceMs ? left : kWaitSliceMs);
      SetWaitMs(static_cast<DWORD>(slice));
      DWORD n = 0;
      if (!ReadFile(handle_, &stash_, 1, &n, nullptr)) Fail("cannot read", GetLastError());
      if (n == 1) {
        stash_size_ = 1;
        return true;
      }
      if (left <= 0) return false;
    }
  }

 private:
  void Configure() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) Fail("cannot configure", GetLastError());
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle_, &dcb)) Fail("cannot configure", GetLastError());
  }

  // Read time-outs: 0 returns at once with what has arrived; otherwise a read returns as soon as
  // a byte is there, or after wait_ms without one. Set only when it changes.
  void SetWaitMs(DWORD wait_ms) {
    if (timeouts_set_ && wait_ms == wait_ms_) return;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = wait_ms == 0 ? 0 : MAXDWORD;
    t.ReadTotalTimeoutConstant = wait_ms;
    t.WriteTotalTimeoutMultiplier = kWriteMsPerByte;
    t.WriteTotalTimeoutConstant = kWriteMsExtra;
    if (!SetCommTimeouts(handle_, &t)) Fail("cannot set the time-outs", GetLastError());
    timeouts_set_ = true;
    wait_ms_ = wait_ms;
  }

  [[noreturn]] void Fail(const char* what, DWORD err) const {
    throw SerialError(label_ + ": " + what + ": " + Win32Reason(err));
  }
  [[noreturn]] void FailText(const char* what) const { throw SerialError(label_ + ": " + what); }

  const std::string label_;
  StopSignal& stop_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool timeouts_set_ = false;
  DWORD wait_ms_ = 0;
  // A byte that a wait read: the next Read returns it first.
  uint8_t stash_ = 0;
  size_t stash_size_ = 0;
};

class Win32SerialPorts : public SerialPorts {
 public:
  explicit Win32SerialPorts(StopSignal& stop) : stop_(stop) {}

  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override {
    std::string label;
    const std::string device = DeviceToOpen(port_spec, &label);
    auto port = std::make_unique<Win32SerialPort>(label, stop_);
    port->Open(device);
    return port;
  }

 private:
  StopSignal& stop_;
};

}  // namespace

std::string DevicePath(const PortSpec& port_spec) {
  if (!port_spec.Device.empty()) return port_spec.Device;
  if (port_spec.ComNo == 0) return "";
  // The device namespace form reaches COM10 and above as well.
  return "\\\\.\\COM" + std::to_string(port_spec.ComNo);
}

std::string LineKey(const PortSpec& port_spec) {
  std::string device = DevicePath(port_spec);
  if (device.empty()) return port_spec.Name();
  for (char& c : device) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // "COM3" and "\\.\COM3" name the same port.
  if (device.rfind("\\\\.\\", 0) == 0) device.erase(0, 4);
  return device;
}

std::unique_ptr<SerialPorts> NewSystemSerialPorts(StopSignal& stop) {
  return std::make_unique<Win32SerialPorts>(stop);
}

}  // namespace kestovar
