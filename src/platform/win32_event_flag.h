#pragma once
// A request flag mirrored by a manual-reset event, for waits that add the event. For the Windows
// backends only.
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/win32_reason.h"

namespace kestovar {

class EventFlag {
 public:
  // `what` names it in the error when the event cannot be made.
  explicit EventFlag(const char* what) : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    if (event_ == nullptr) {
      throw std::runtime_error(std::string("cannot create the ") + what + " event: " +
                               Win32Reason(GetLastError()));
    }
  }
  ~EventFlag() { CloseHandle(event_); }
  EventFlag(const EventFlag&) = delete;
  EventFlag& operator=(const EventFlag&) = delete;

  // Raises the flag and signals the event.
  void Set() {
    pending_.store(true);
    SetEvent(event_);
  }
  // True while raised.
  bool Pending() const { return pending_.load(); }
  // Lowers it; true when it was raised. The event is reset first: a Set landing in between
  // leaves it signalled and is taken next time.
  bool Take() {
    ResetEvent(event_);
    return pending_.exchange(false);
  }
  intptr_t Handle() const { return reinterpret_cast<intptr_t>(event_); }

 private:
  HANDLE event_;
  std::atomic<bool> pending_{false};
};

}  // namespace kestovar
