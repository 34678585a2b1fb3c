#pragma once
// The status on demand on Windows, where there is no SIGUSR1: the running copy serves its status
// on the named pipe \\.\pipe\Kestovar-status to local clients of this machine's SYSTEM, its
// Administrators and the user the copy runs as, nobody else. A client sends one request line and
// reads one answer; `kestovar --status` is that client. Windows only (status_pipe_win32.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovar {

inline constexpr char kStatusPipeName[] = "\\\\.\\pipe\\Kestovar-status";

// How long the server gives each client, and how many it serves at once.
struct StatusPipeLimits {
  int64_t client_ms = 5'000;   // to send its line, and again to take its answer
  int64_t answer_ms = 10'000;  // for the program to write its status after the request
  int instances = 4;           // clients served at once (2..16); more wait for a free instance
  size_t max_line = 64;        // the longest request line, without its "\n"
};

// Turns a client's request line (without its "\n" and a trailing "\r") into its answer. Made by
// the program from one status it wrote; called on the server's thread, so it holds its own copy
// of what it needs.
using StatusAnswer = std::function<std::string(const std::string& line)>;

// Serves the pipe on a thread of its own that only waits on the pipe's overlapped operations, the
// deadlines and the program's answers: no client can block it or the stop. Each client that
// connects sends its line within client_ms; `ask` is then called on the server's thread (it must
// not wait: it only asks the program for a status), and the next Publish answers it, or after
// answer_ms a line saying the copy did not answer; the answer is written and the instance closed
// (its data stays readable by the client). A client that does not take its answer within
// client_ms is cut off. The destructor ends at once, whatever the clients do.
class StatusPipeServer {
 public:
  // std::runtime_error naming the pipe when it cannot be made (another process holds the name).
  StatusPipeServer(std::function<void()> ask, const StatusPipeLimits& limits = {},
                   const std::string& name = kStatusPipeName);
  ~StatusPipeServer();
  StatusPipeServer(const StatusPipeServer&) = delete;
  StatusPipeServer& operator=(const StatusPipeServer&) = delete;

  // A status the program wrote: answers every client whose request came before it. Any thread.
  void Publish(StatusAnswer answer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The access the pipe gives, in the security descriptor language (SDDL): full access for SYSTEM
// and Administrators, reading and writing data for `user_sid` (the account the copy runs as),
// nothing for anyone else nor over the network.
std::string StatusPipeSddl(const std::string& user_sid);

// Connects to the running copy's pipe (waiting up to timeout_ms for a free instance), sends
// `line` (with its "\n") and reads the whole answer, giving up after timeout_ms more than the
// server's own deadlines; nullopt with *error set when no copy answers.
std::optional<std::string> AskRunningStatus(const std::string& line, int64_t timeout_ms,
                                            std::string* error,
                                            const std::string& name = kStatusPipeName);

}  // namespace kestovar
