#pragma once
// Where the lanes show themselves to the status block: each lane publishes a copy of its
// registers' views on its own thread after start-up probes and after each register's service;
// whoever answers a status request reads one snapshot of all of them.
#include <map>
#include <vector>

#include "app/status.h"
#include "platform/mutex.h"

namespace kestovar {

class StatusBoard {
 public:
  // Replaces what the board shows of the registers in `views` (by number).
  void Publish(std::vector<RegisterView> views) EXCLUDES(mu_);

  // Every register published so far, by number: one consistent copy.
  std::vector<RegisterView> Views() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<int, RegisterView> views_ GUARDED_BY(mu_);
};

}  // namespace kestovar
