#pragma once
// The reload request: SIGHUP (or Request()) asks the running driver to read its configuration
// again. The handler only marks the request; the program reloads at its next quiet point.
#include <cstdint>
#include <memory>

namespace kestovar {

class ReloadRequest {
 public:
  virtual ~ReloadRequest() = default;

  // True from a request until Take(); several signals before it count as one. Safe for several
  // threads (each lane looks).
  virtual bool Pending() = 0;

  // Clears the request: the program reloads now. True when one was pending.
  virtual bool Take() = 0;

  // Asks for a reload from inside the program (tests).
  virtual void Request() = 0;

  // OS handle that is signalled while a request is pending (POSIX: a readable descriptor; -1:
  // none); the idle wait between cycles adds it.
  virtual intptr_t WaitHandle() const = 0;
};

// The process's reload request with a handler for SIGHUP installed (POSIX; the signal stays
// caught, doing nothing, once it goes). Windows has no such signal: nothing but Request() asks.
// Only one at a time.
std::unique_ptr<ReloadRequest> InstallReloadSignal();

// A reload request without an OS handler (tests); Request() still signals the handle.
std::unique_ptr<ReloadRequest> NewReloadRequest();

}  // namespace kestovar
