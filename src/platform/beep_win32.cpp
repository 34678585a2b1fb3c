// The beep on Windows: the system's default sound, as the operator's desktop plays it.
#include <windows.h>

#include "platform/beep.h"

namespace kestovar {
namespace {

class SystemBeeper : public Beeper {
 public:
  void Beep() override { MessageBeep(1); }  // a lost beep is no error
};

}  // namespace

std::unique_ptr<Beeper> NewSystemBeeper() { return std::make_unique<SystemBeeper>(); }

}  // namespace kestovar
