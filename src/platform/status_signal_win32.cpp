// The status request on Windows: there is no SIGUSR1, so a request comes only from Request(). A
// manual-reset event mirrors the pending request for waits that add it.
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/status_signal.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

class Win32StatusRequest : public StatusRequest {
 public:
  Win32StatusRequest() {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) {
      throw std::runtime_error("cannot create the status event: " + Win32Reason(GetLastError()));
    }
  }
  ~Win32StatusRequest() override { CloseHandle(event_); }
  Win32StatusRequest(const Win32StatusRequest&) = delete;
  Win32StatusRequest& operator=(const Win32StatusRequest&) = delete;

  bool Take() override {
    // Reset first: a request landing in between leaves the event set and is taken next time.
    ResetEvent(event_);
    return pending_.exchange(false);
  }

  void Request() override {
    pending_.store(true);
    SetEvent(event_);
  }

  intptr_t WaitHandle() const override { return reinterpret_cast<intptr_t>(event_); }

 private:
  HANDLE event_ = nullptr;
  std::atomic<bool> pending_{false};
};

}  // namespace

std::unique_ptr<StatusRequest> InstallStatusSignal() { return std::make_unique<Win32StatusRequest>(); }

std::unique_ptr<StatusRequest> NewStatusRequest() { return std::make_unique<Win32StatusRequest>(); }

}  // namespace kestovar
