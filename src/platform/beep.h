#pragma once
// The one sound the driver makes: after a failed identity probe.
#include <memory>

namespace kestovar {

class Beeper {
 public:
  virtual ~Beeper() = default;
  virtual void Beep() = 0;
};

// POSIX: BEL to stderr when stderr is a terminal, else nothing. Windows: MessageBeep(1).
std::unique_ptr<Beeper> NewSystemBeeper();

}  // namespace kestovar
