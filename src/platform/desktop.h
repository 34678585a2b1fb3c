#pragma once
// The Windows desktop: the parent's console and the main window whose timer
// drives the polling cycle. Windows only: the POSIX shell writes to its streams and sleeps on the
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
  intptr_t pending = -1;         // OS handle signalled while a status request waits
  std::function<void()> answer;  // answers a waiting request (on the loop's thread, between cycles)
  std::function<void()> ask;     // asks for a fresh block: at the restore, then every 2 s
};

// What else starts the timer's work at once, when given to RunMainWindow: a receipt file dropped.
struct WindowWake {
  intptr_t handle = -1;         // OS handle signalled while something waits to be taken
  std::function<void()> arm;    // before each wait between firings
  std::function<bool()> take;   // takes it: true when the work is to run now
};

// Creates the main window, class "TForm1", captioned "Kestovar", with the system menu only and
// no controls, shown minimised (a message-only window when `message_only`, or when no desktop
// lets a visible one be made), and runs the message loop. The window timer fires every
// interval_ms (0: never). Each firing disables the timer, runs `on_timer`, and enables the timer
// again when it returns true (false ends the loop), so the next firing comes interval_ms after
// the last one ended. An exception from on_timer ends the loop and is raised again from here.
// std::runtime_error when the window cannot be created. With `status`, the window restored by
// the operator shows the board's text in a read-only pane, asking for a fresh one while it is
// not minimised, and the loop answers status requests between cycles. With `wake`, a take that
// says so runs on_timer at once, as a firing would, and the interval counts from its end.
WindowEnd RunMainWindow(bool message_only, uint32_t interval_ms, StopSignal& stop,
                        const std::function<bool()>& on_timer,
                        const WindowStatus* status = nullptr, const WindowWake* wake = nullptr);

}  // namespace kestovar
