#pragma once
// A lane's view of the process's stop: the request and its wait handle are shared by every lane,
// the deferral is the lane's own. A lane in the middle of a receipt's close defers the stop for
// itself only; the other lanes still stop at their next exchange.
#include <atomic>
#include <cstdint>

#include "platform/stop.h"

namespace kestovar {

class LaneStop : public StopSignal {
 public:
  // `shared` is never deferred itself (only lanes defer) and outlives this.
  explicit LaneStop(StopSignal& shared) : shared_(shared) {}

  bool Requested() const override { return !deferred_.load() && shared_.Requested(); }
  // Stops every lane.
  void Request() override { shared_.Request(); }
  void SetDeferred(bool deferred) override { deferred_.store(deferred); }
  bool Deferred() const override { return deferred_.load(); }
  intptr_t WaitHandle() const override { return shared_.WaitHandle(); }

 private:
  StopSignal& shared_;
  std::atomic<bool> deferred_{false};  // only the lane's own thread sets it
};

}  // namespace kestovar
