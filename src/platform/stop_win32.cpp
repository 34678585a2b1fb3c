// The stop request on Windows: a manual-reset event, set once a stop is requested and never
// reset, so every later wait on it wakes at once. The installed stop also answers the console's
// Ctrl+C, Ctrl+Break and close events (a console exists only with --console).
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/stop.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

// The console control handler runs on a thread of its own and cannot reach an object, so the
// installed stop keeps its event here. Only InstallStopSignal's instance sets it.
std::atomic<HANDLE> g_stop_event{nullptr};
// A stop requested before InstallStopSignal ran (the service manager's stop during start-up).
std::atomic<bool> g_stop_early{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      const HANDLE h = g_stop_event.load();
      if (h != nullptr) SetEvent(h);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class Win32StopSignal : public StopSignal {
 public:
  explicit Win32StopSignal(bool install) : installed_(install) {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) {
      throw std::runtime_error("cannot create the stop event: " + Win32Reason(GetLastError()));
    }
    if (!installed_) return;
    HANDLE expected = nullptr;
    if (!g_stop_event.compare_exchange_strong(expected, event_)) {
      CloseHandle(event_);
      throw std::logic_error("the stop handlers are installed already");
    }
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
      const DWORD err = GetLastError();
      g_stop_event.store(nullptr);
      CloseHandle(event_);
      throw std::runtime_error("cannot install the stop handler: " + Win32Reason(err));
    }
    // Stored before this load: a request either sees the event or leaves the flag for here.
    if (g_stop_early.load()) SetEvent(event_);
  }

  ~Win32StopSignal() override {
    if (installed_) {
      SetConsoleCtrlHandler(OnConsoleControl, FALSE);
      g_stop_event.store(nullptr);
    }
    CloseHandle(event_);
  }

  Win32StopSignal(const Win32StopSignal&) = delete;
  Win32StopSignal& operator=(const Win32StopSignal&) = delete;

  bool Requested() const override {
    return !deferred_.load() && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
  }

  void Request() override { SetEvent(event_); }

  void SetDeferred(bool deferred) override { deferred_.store(deferred); }
  bool Deferred() const override { return deferred_.load(); }

  intptr_t WaitHandle() const override { return reinterpret_cast<intptr_t>(event_); }

 private:
  const bool installed_;
  HANDLE event_ = nullptr;
  std::atomic<bool> deferred_{false};
};

}  // namespace

std::unique_ptr<StopSignal> InstallStopSignal() { return std::make_unique<Win32StopSignal>(true); }

std::unique_ptr<StopSignal> NewStopSignal() { return std::make_unique<Win32StopSignal>(false); }

void RequestProcessStop() {
  g_stop_early.store(true);
  const HANDLE h = g_stop_event.load();
  if (h != nullptr) SetEvent(h);
}

}  // namespace kestovar
