// The status request on Windows: there is no SIGUSR1, so a request comes only from Request(). A
// manual-reset event mirrors the pending request for waits that add it.
#include "platform/status_signal.h"
#include "platform/win32_event_flag.h"

namespace kestovar {
namespace {

class Win32StatusRequest : public StatusRequest {
 public:
  bool Take() override { return flag_.Take(); }
  void Request() override { flag_.Set(); }
  intptr_t WaitHandle() const override { return flag_.Handle(); }

 private:
  EventFlag flag_{"status"};
};

}  // namespace

std::unique_ptr<StatusRequest> InstallStatusSignal() { return std::make_unique<Win32StatusRequest>(); }

std::unique_ptr<StatusRequest> NewStatusRequest() { return std::make_unique<Win32StatusRequest>(); }

}  // namespace kestovar
