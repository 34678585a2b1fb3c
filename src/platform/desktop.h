#pragma once
// The Windows desktop: the parent's console and the main window, which shows the status while
// the polling runs on threads of its own. Windows only: the POSIX shell writes to its streams and sleeps on the
// clock instead.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kestovar {

class StopSignal;

// Makes stdout and stderr reach the parent: handles the parent passed on (a redirect, a pipe)
// are kept; otherwise the parent's console is attached (AttachConsole(ATTACH_PARENT_PROCESS))
// and the streams are opened on it. False when there is neither (started from the desktop).
bool UseParentConsole();

// How the main window's message loop ended.
enum class WindowEnd {
  kStopped,  // the stop was requested (Ctrl+C on the console)
  kClosed,   // the window was closed, the session ends, or on_timer asked to end
};

// The status block the main window shows once the operator restores it: set from any thread,
// shown by the window that is attached to it.
class StatusPane {
 public:
  // Keeps `text` and has the attached window show it.
  void Set(const std::string& text);
  // The text last set.
  std::string Get() const;
  // RunMainWindow attaches its window (an HWND) while it runs; 0 detaches it.
  void Attach(intptr_t window);

 private:
  mutable std::mutex mu_;
  std::string text_;     // GUARDED_BY(mu_)
  intptr_t window_ = 0;  // GUARDED_BY(mu_)
};

// What the main window does for the status, when given to RunMainWindow.
struct WindowStatus {
  StatusPane* board = nullptr;  // what the restored window shows
  std::function<void()> ask;     // asks for a fresh block: at the restore, then every 2 s
};

// Creates the main window, class "TForm1", captioned "Kestovar", with the system menu only and
// no controls, shown minimised (a message-only window when `message_only`, or when no desktop
// lets a visible one be made), and runs the message loop. The window timer fires every
// interval_ms (0: never). Each firing disables the timer, runs `on_timer`, and enables the timer
// again when it returns true (false ends the loop), so the next firing comes interval_ms after
// the last one ended; on_timer only looks (the polling runs on threads of its own), so the window
// keeps answering. An exception from on_timer ends the loop and is raised again from here.
// std::runtime_error when the window cannot be created. With `status`, the window restored by
// the operator shows the board's text in a read-only pane, asking for a fresh one while it is
// not minimised. When the session ends (log-off, shut-down) `end_session` runs before the window
// answers, as the process may be ended right after: it stops the polling and waits for it.
WindowEnd RunMainWindow(bool message_only, uint32_t interval_ms, StopSignal& stop,
                        const std::function<bool()>& on_timer,
                        const WindowStatus* status = nullptr,
                        const std::function<void()>& end_session = {});

}  // namespace kestovar
