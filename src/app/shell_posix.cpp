// The POSIX shell: the terminal's streams, the run loop that sleeps on the clock, and the status
// socket beside SIGUSR1, with `kestovar --status` as its client.
#include <iostream>

#include "app/program.h"
#include "app/shell.h"
#include "app/status_protocol.h"
#include "platform/process.h"
#include "platform/status_socket.h"

namespace kestovar {

int RunShell(const std::vector<std::string>& args) {
  ShellHooks hooks;
  hooks.serve_status = [](StatusRequest& signal, ErrorReporter& reporter) {
    std::string error;
    const std::string path = StatusSocketPath();
    // Without its runtime folder (a copy started by hand) there is no socket, as documented.
    if (!PathExists(path.substr(0, path.rfind('/') + 1))) return std::unique_ptr<StatusRequest>();
    std::unique_ptr<StatusRequest> served =
        ServeStatusSocket(signal, path, kStatusClientMs, kStatusRequestMax, &error);
    // Polling goes on without it: SIGUSR1 still writes the status to the log.
    if (!served) reporter.Warn(ErrorPlace{}, "no status socket: " + error + "; kestovar --status cannot reach this copy");
    return served;
  };
  hooks.ask_status = [](bool json, std::ostream& out, ErrorReporter& reporter) {
    std::string error;
    const std::optional<std::string> answer =
        AskStatusSocket(StatusSocketPath(), StatusRequestLine(json ? StatusFormat::kJson : StatusFormat::kText),
                        kStatusAskMs, &error);
    if (!answer) {
      reporter.Report(ErrorPlace{}, "--status: " + error);
      return 1;
    }
    out << *answer << std::flush;
    return 0;
  };
  return RunProgram(args, std::cout, std::cerr, hooks);
}

}  // namespace kestovar
