// The reload request on Windows: there is no SIGHUP, so only Request() asks (tests).
#include "platform/reload_signal.h"
#include "platform/win32_event_flag.h"

namespace kestovar {
namespace {

class Win32ReloadRequest : public ReloadRequest {
 public:
  bool Pending() override { return flag_.Pending(); }
  bool Take() override { return flag_.Take(); }
  void Request() override { flag_.Set(); }
  intptr_t WaitHandle() const override { return flag_.Handle(); }

 private:
  EventFlag flag_{"reload"};
};

}  // namespace

std::unique_ptr<ReloadRequest> InstallReloadSignal() { return std::make_unique<Win32ReloadRequest>(); }

std::unique_ptr<ReloadRequest> NewReloadRequest() { return std::make_unique<Win32ReloadRequest>(); }

}  // namespace kestovar
