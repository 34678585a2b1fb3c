#pragma once
// A self-pipe that signal handlers write to: the one way a handler can wake the waits that poll
// its read end. For the POSIX backends only.
#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kestovar {

// Writes one byte to the pipe whose write end `slot` holds (-1: none). Safe in a signal handler;
// keeps errno. A full pipe already wakes every wait, so a failed write is no loss.
void WriteSignalByte(const std::atomic<int>& slot);

class SignalPipe {
 public:
  // Creates the pipe, both ends close-on-exec and non-blocking; system_error naming `what`.
  explicit SignalPipe(std::string what);
  // Leaves the signals Install took caught by a handler that does nothing (a signal while the
  // process exits must not end it by that signal: its exit status is the program's), frees the
  // slot, closes the pipe. The next Install takes them over again.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Makes `handler` the handler of `signals` and lets it reach this pipe through `slot`, the
  // process-wide place of one kind of signal pipe (a handler cannot reach an object). logic_error
  // when the slot is taken already; system_error when a handler cannot be installed, and then
  // the handlers it replaced are put back.
  void Install(std::atomic<int>& slot, void (*handler)(int), std::initializer_list<int> signals);

  // The end that waits poll: readable once a byte was written.
  int read_fd() const { return fds_[0]; }

  // Writes one byte from the program itself.
  void Poke() const;

 private:
  // Puts back what Install replaced (`restore`), or the do-nothing handler.
  void Uninstall(bool restore);

  std::string what_;
  int fds_[2] = {-1, -1};
  std::atomic<int>* slot_ = nullptr;
  std::vector<std::pair<int, struct sigaction>> old_;
};

}  // namespace kestovar
