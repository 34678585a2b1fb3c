#pragma once
// The service manager as the lanes share it. Its watchdog is fed only once every lane has
// pinged since the last feed, so one lane stuck outside any sleep stops the pings and the
// service is restarted, as without lanes; the status line is sent only when it changed.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/service_manager.h"

namespace kestovar {

class LaneNotifier {
 public:
  // `inner` outlives this; `lanes` is how many lanes ping.
  LaneNotifier(ServiceNotifier& inner, size_t lanes) : inner_(&inner), pinged_(lanes, false) {}

  // Lane `lane` slept (its watchdog clock's ping); feeds the watchdog once all have.
  void Ping(size_t lane) EXCLUDES(mu_);

  // Sends "STATUS=<summary>" when it differs from the last one sent.
  void Status(const std::string& summary) EXCLUDES(mu_);

  // "READY=1" with the first status line.
  void Ready(const std::string& summary) EXCLUDES(mu_);

  // "STOPPING=1".
  void Stopping() EXCLUDES(mu_);

 private:
  Mutex mu_;
  ServiceNotifier* const inner_ PT_GUARDED_BY(mu_);
  std::vector<bool> pinged_ GUARDED_BY(mu_);
  std::string summary_ GUARDED_BY(mu_);
};

}  // namespace kestovar
