#pragma once
// A pseudo-terminal for serving a simulated register: the server reads and writes the master
// side; programs open the slave (or a symbolic link to it) as their serial port.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestovar {

class StopSignal;

// A pseudo-terminal or link operation failed; the message names what and the OS reason.
class PtyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class PtyWait { kReadable, kTimeout, kStopped };

// An open pseudo-terminal. It keeps a descriptor of its own slave open for its whole life, so
// the master never sees a hang-up when the programs using the slave close it. The slave is in
// raw mode: bytes pass unchanged both ways.
class Pty {
 public:
  virtual ~Pty() = default;  // closes both sides

  // The slave's device path (e.g. /dev/pts/7).
  virtual const std::string& SlavePath() const = 0;

  // Reads what the slave's users wrote, up to cap bytes, without waiting; 0 when none.
  // PtyError on a read failure.
  virtual size_t Read(uint8_t* buf, size_t cap) = 0;

  // Writes bytes towards the slave's users; waits at most timeout_ms in all for room and
  // returns how many were written (fewer when nobody reads and the line is full). PtyError on a
  // write failure.
  virtual size_t Write(const uint8_t* data, size_t n, int64_t timeout_ms) = 0;

  // Waits without spinning until bytes can be read, timeout_ms passed, or `stop` (when given
  // and not deferred) is requested.
  virtual PtyWait WaitReadable(int64_t timeout_ms, const StopSignal* stop) = 0;

  // Clears an exclusive-use flag that a program set on the slave and did not clear (it died with
  // the port open); the flag would otherwise refuse every later open. PtyError on failure.
  virtual void ClearExclusive() = 0;
};

// Opens a new pseudo-terminal; PtyError when it cannot.
std::unique_ptr<Pty> OpenPty();

// Makes link_path a symbolic link to target, replacing an existing symbolic link there. PtyError
// when link_path exists and is not a symbolic link, or the link cannot be made.
void MakeDeviceLink(const std::string& link_path, const std::string& target);

// Removes link_path when it is a symbolic link to target (a link someone else replaced it with
// is left alone). Never raises.
void RemoveDeviceLink(const std::string& link_path, const std::string& target);

}  // namespace kestovar
