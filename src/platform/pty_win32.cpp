// Windows has no pseudo-terminals: the simulator serves registers from a POSIX host only.
#include "platform/pty.h"

namespace kestovar {

std::unique_ptr<Pty> OpenPty() {
  throw PtyError("cannot open a pseudo-terminal: not available on this system");
}

void MakeDeviceLink(const std::string& link_path, const std::string&) {
  throw PtyError(link_path + ": cannot link: not available on this system");
}

void RemoveDeviceLink(const std::string&, const std::string&) {}

}  // namespace kestovar
