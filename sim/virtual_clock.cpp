#include "virtual_clock.h"

namespace kestovar {

bool VirtualClock::StopNow() { return stop_ != nullptr && stop_->Requested(); }

bool VirtualClock::AdvanceTo(int64_t t) {
  if (StopNow()) return false;
  if (stop_at_ && *stop_at_ <= t && stop_ != nullptr) {
    if (*stop_at_ > now_) now_ = *stop_at_;
    stop_at_.reset();
    stop_->Request();
    if (StopNow()) return false;  // a deferred stop lets the wait run on
  }
  if (t > now_) now_ = t;
  return true;
}

}  // namespace kestovar
