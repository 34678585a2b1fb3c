// Windows has no systemd: stderr is never the journal and nobody listens for notifications.
#include "platform/service_manager.h"

namespace kestovar {
namespace {

class SilentNotifier : public ServiceNotifier {
 public:
  void Send(const std::string&) override {}
  int64_t WatchdogMs() const override { return 0; }
};

}  // namespace

bool StderrIsJournal() { return false; }

bool JournalStreamNames(const std::string&, int) { return false; }

std::string ReloadingMessage() { return "RELOADING=1"; }

std::unique_ptr<ServiceNotifier> NewServiceNotifier() { return std::make_unique<SilentNotifier>(); }

const char* StopServiceCommand() { return "net stop Kestovar"; }

}  // namespace kestovar
