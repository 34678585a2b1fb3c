#pragma once
// The status on demand on Windows, where there is no SIGUSR1: the running copy serves its status
// block on the named pipe \\.\pipe\Kestovar-status, local clients only; `kestovar --status`
// reads it. Windows only (status_pipe_win32.cpp).
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovar {

// Serves the pipe on a thread of its own: each client that connects is sent the text `answer`
// returns (called on that thread; it may wait for the program to write the block) and is
// disconnected. One client at a time.
class StatusPipeServer {
 public:
  // std::runtime_error when the pipe cannot be made.
  explicit StatusPipeServer(std::function<std::string()> answer);
  ~StatusPipeServer();  // stops serving and ends the thread
  StatusPipeServer(const StatusPipeServer&) = delete;
  StatusPipeServer& operator=(const StatusPipeServer&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to the running copy's pipe (waiting up to timeout_ms for it to be free) and reads
// its whole answer; nullopt with *error set when no copy answers.
std::optional<std::string> AskRunningStatus(int timeout_ms, std::string* error);

}  // namespace kestovar
