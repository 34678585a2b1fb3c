// The beep on POSIX: BEL to stderr when someone may hear it (a terminal); a log gets nothing.
#include <unistd.h>

#include "platform/beep.h"

namespace kestovar {
namespace {

class TerminalBeeper : public Beeper {
 public:
  void Beep() override {
    if (isatty(STDERR_FILENO) != 1) return;
    ssize_t ignored = write(STDERR_FILENO, "\a", 1);  // a lost beep is no error
    (void)ignored;
  }
};

}  // namespace

std::unique_ptr<Beeper> NewSystemBeeper() { return std::make_unique<TerminalBeeper>(); }

}  // namespace kestovar
