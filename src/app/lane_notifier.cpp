/*
 * Merges the lanes' pings and status lines into single messages to the service manager, all under
 * one mutex.
 */
#include "app/lane_notifier.h"

#include <algorithm>

namespace kestovar {

void LaneNotifier::Ping(size_t lane) {
  MutexLock lock(mu_);
  // An index past the end sets nothing. With two lanes, pings from 0, 0 and 1 feed the watchdog
  // once, at the third.
  if (lane < pinged_.size()) pinged_[lane] = true;
  if (std::find(pinged_.begin(), pinged_.end(), false) != pinged_.end()) return;
  std::fill(pinged_.begin(), pinged_.end(), false);
  inner_->Send("WATCHDOG=1");
}

void LaneNotifier::Status(const std::string& summary) {
  MutexLock lock(mu_);
  if (summary == summary_) return;
  summary_ = summary;
  inner_->Send("STATUS=" + summary);
}

void LaneNotifier::Ready(const std::string& summary) {
  MutexLock lock(mu_);
  summary_ = summary;
  inner_->Send("READY=1\nSTATUS=" + summary);
}

void LaneNotifier::Stopping() {
  MutexLock lock(mu_);
  inner_->Send("STOPPING=1");
}

}  // namespace kestovar
