#pragma once
// The status pipe on Windows, where there is no SIGUSR1: the running copy serves its status on
// the named pipe \\.\pipe\Kestovar-status to local clients of this machine's SYSTEM, its
// Administrators and the account the copy runs as, nobody else. A client sends one request line
// and reads one answer; `kestovar --status` is that client. Windows only (status_pipe_win32.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status_signal.h"

namespace kestovar {

inline constexpr char kStatusPipeName[] = "\\\\.\\pipe\\Kestovar-status";

// How long the pipe gives each client, and how many it serves at once.
struct StatusPipeLimits {
  int64_t client_ms = 5'000;   // to send its line, and again to take its answer
  int64_t answer_ms = 10'000;  // for the program to answer it once the line is whole
  int instances = 4;           // clients served at once (2..16); more wait for a free instance
  size_t max_line = 64;        // the longest request line, without its "\n"
};

// The pipe's serving: a few overlapped instances of the pipe, each a small state machine
// (listening, reading the line, waiting for the program, writing the answer), driven by a thread
// of its own that only waits on their operations, their deadlines and the program's answers, so
// no client can block it, the program or the stop. An answer is written and its instance closed
// (closing, not disconnecting, leaves the data to the client); a client that does not send its
// line or take its answer in time is cut off, as is one the program does not answer in time
// (with a line saying so). The destructor ends at once, whatever the clients do.
class StatusPipeServer {
 public:
  // `asked` is called on the server's thread each time a client's line is whole (it must not
  // wait). std::runtime_error naming the pipe when it cannot be made (another process made it).
  StatusPipeServer(std::function<void()> asked, const StatusPipeLimits& limits,
                   const std::string& name);
  ~StatusPipeServer();
  StatusPipeServer(const StatusPipeServer&) = delete;
  StatusPipeServer& operator=(const StatusPipeServer&) = delete;

  // True while a client's line is whole and not yet answered.
  bool Waiting() const;

  // Answers every such client with what `answer` returns for its line (without its "\n" and a
  // trailing "\r"; a line too long is cut one past the limit). `answer` runs here, on the
  // calling thread; the writing is the server's.
  void AnswerWaiting(const std::function<std::string(std::string_view line)>& answer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The requests of `signal` (the window's refreshes; it outlives the result) together with those
// of the pipe's clients, as the program takes them: Take() is true for either, TakeLogAsked()
// only for the signal, AnswerClients() answers the clients. nullptr with *error set when the pipe
// cannot be made.
std::unique_ptr<StatusRequest> ServeStatusPipe(StatusRequest& signal, const StatusPipeLimits& limits,
                                               const std::string& name, std::string* error);

// The access the pipe gives, in the security descriptor language (SDDL): full access for SYSTEM
// and Administrators, reading and writing data for `user_sid` (the account the copy runs as),
// nothing for anyone else nor over the network.
std::string StatusPipeSddl(const std::string& user_sid);

// Connects to the running copy's pipe (waiting up to timeout_ms for a free instance), sends
// `line` (with its "\n") and reads the whole answer, giving up timeout_ms after the server's own
// deadlines; nullopt with *error set to one line for the operator when no copy answers.
std::optional<std::string> AskRunningStatus(const std::string& line, int64_t timeout_ms,
                                            std::string* error,
                                            const std::string& name = kStatusPipeName);

}  // namespace kestovar
