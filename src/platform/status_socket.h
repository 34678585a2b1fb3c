#pragma once
// The status socket on POSIX: a local stream socket in the runtime folder, where `kestovar
// --status` asks the running copy. Served without a thread: the sleeps that answer SIGUSR1 poll
// one descriptor (an epoll set of the signal's pipe, the listening socket and its clients), and
// every read and write on a client is non-blocking with a deadline, so a client that connects
// and never reads, or never writes, delays neither the driver nor its stop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/status_signal.h"

namespace kestovar {

// Where the socket is: $KESTOVAR_RUNTIME_DIR, else the first folder of $RUNTIME_DIRECTORY (the
// service manager's RuntimeDirectory=), else /run/kestovar; "/status.socket" in it.
std::string StatusSocketPath();

// The requests of `signal` (SIGUSR1; it outlives the result) together with those of clients of a
// socket made at `path`: a socket left there by an earlier run is replaced (the caller holds the
// single-instance lock), the new one may be opened by its owner and group only (mode 0660; the
// runtime folder's mode does the rest). At most kStatusClients clients at a time; each has
// client_ms to send its line and take its answer; a line longer than line_max bytes is answered
// as an empty one would be. The socket goes with the result. Safe for several threads. nullptr
// with *error set when the socket cannot be made.
std::unique_ptr<StatusRequest> ServeStatusSocket(StatusRequest& signal, const std::string& path,
                                                 int64_t client_ms, size_t line_max,
                                                 std::string* error);

inline constexpr size_t kStatusClients = 16;

// Connects to the socket at `path`, sends `request` and reads the answer until the running copy
// ends the connection, all within timeout_ms; nullopt with *error set to one line for the
// operator when no copy answers.
std::optional<std::string> AskStatusSocket(const std::string& path, const std::string& request,
                                           int64_t timeout_ms, std::string* error);

}  // namespace kestovar
