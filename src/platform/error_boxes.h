#pragma once
// Error message boxes for the Windows desktop (error_boxes_win32.cpp; Windows only, as the POSIX
// shell writes its errors to stderr).
#include <memory>
#include <string>

namespace kestovar {

// Error message boxes on a thread of their own, so that no box stops polling: one box is up at a
// time, captioned "Kestovar" with the error icon, never taking the foreground (a cashier's Enter
// must not dismiss it unread). Errors that come while it is up are counted in its text
// ("and 3 more: see the log"); the next error after it was closed opens a new box.
class ErrorBoxes {
 public:
  // `log_path` is named under the count; empty: no log to name.
  explicit ErrorBoxes(std::string log_path);
  // Closes a box still up and ends the thread.
  ~ErrorBoxes();
  ErrorBoxes(const ErrorBoxes&) = delete;
  ErrorBoxes& operator=(const ErrorBoxes&) = delete;

  // Shows `text`, or counts it in the box that is up; returns at once.
  void Show(const std::string& text);

  // Waits until no box is up (the operator closed the last one); at once when none is.
  void WaitClosed();

  // The text of a box showing `first` with `more` errors counted after it.
  static std::string Compose(const std::string& first, unsigned more, const std::string& log_path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestovar
