#pragma once
// The status request: SIGUSR1 (or Request()) asks the running driver for one status block. The
// handler only marks the request; the block is written by the program's own flow, at its next
// wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestovar {

class StatusRequest {
 public:
  virtual ~StatusRequest() = default;

  // True when a status was asked for since the last Take() (the signal, Request(), or a client of
  // a status socket whose request is complete); clears the request. Several signals that land
  // before one Take() count as one.
  virtual bool Take() = 0;

  // Whether the status block for the log was asked (the signal, Request()) since the last call;
  // clears it. Where only clients asked, the log gets nothing. The base: always.
  virtual bool TakeLogAsked() { return true; }

  // Gives each client whose request line is complete the text `answer` returns for that line
  // (without its line end), then ends its connection. Never waits for a client. The base has none.
  virtual void AnswerClients(const std::function<std::string(std::string_view line)>& answer) {
    (void)answer;
  }

  // Asks for a status from inside the program (tests).
  virtual void Request() = 0;

  // OS handle that is signalled (POSIX: a readable descriptor) while a request waits to be
  // taken; a wait that adds it wakes at once on a request.
  virtual intptr_t WaitHandle() const = 0;
};

// The process's status request with a handler for SIGUSR1 installed. Once the object goes, the
// signal is still caught and does nothing, so one that lands while the process exits does not
// end it. Only one at a time; std::logic_error for a second one, std::system_error when the OS
// refuses.
std::unique_ptr<StatusRequest> InstallStatusSignal();

// A status request without an OS handler (tests); Request() still signals the handle.
std::unique_ptr<StatusRequest> NewStatusRequest();

}  // namespace kestovar
