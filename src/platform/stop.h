#pragma once
// The stop request: set once by SIGTERM or SIGINT (or by Request()), it wakes every real sleep and
// every wait on a port at once.
#include <cstdint>
#include <memory>

namespace kestovar {

class StopSignal {
 public:
  virtual ~StopSignal() = default;

  // True once a stop was requested, unless a deferral is held.
  virtual bool Requested() const = 0;

  // Requests the stop from inside the program (tests, --once).
  virtual void Request() = 0;

  // While deferred, Requested() is false and waits do not wake on the stop; the request is kept
  // and takes effect when the deferral ends. Used around a receipt's close and its verdict.
  virtual void SetDeferred(bool deferred) = 0;
  virtual bool Deferred() const = 0;

  // OS handle that is signalled (POSIX: a readable descriptor; Windows: a manual-reset event) once
  // a stop is requested; -1 when this stop has none. Real waits add it to what they wait on unless
  // Deferred().
  virtual intptr_t WaitHandle() const = 0;
};

// Holds a deferral for its lifetime.
class StopDeferral {
 public:
  explicit StopDeferral(StopSignal& stop) : stop_(stop), was_(stop.Deferred()) {
    stop_.SetDeferred(true);
  }
  ~StopDeferral() { stop_.SetDeferred(was_); }
  StopDeferral(const StopDeferral&) = delete;
  StopDeferral& operator=(const StopDeferral&) = delete;

 private:
  StopSignal& stop_;
  bool was_;
};

// The process's stop signal with handlers for SIGTERM and SIGINT installed (Windows: for the
// console's Ctrl+C, Ctrl+Break and close events). Only one at a time. POSIX: once it goes, the
// signals are still caught and do nothing, so a late one cannot change the exit status.
std::unique_ptr<StopSignal> InstallStopSignal();

// Requests the stop of the process's installed stop signal from outside the program's flow, as
// SIGTERM does (the Windows service control handler calls it). A request made before the stop
// signal is installed takes effect when it is.
void RequestProcessStop();

// A stop signal without OS handlers (tests, tools); Request() still wakes real waits.
std::unique_ptr<StopSignal> NewStopSignal();

}  // namespace kestovar
