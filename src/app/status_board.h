#pragma once
// Where the lanes show themselves to the status block: each lane publishes a copy of its
// registers' views on its own thread after start-up probes and after each register's service;
// whoever answers a status request reads one snapshot of all of them.
#include <cstdint>
#include <map>
#include <vector>

#include "app/status.h"
#include "platform/mutex.h"

namespace kestovar {

class StatusBoard {
 public:
  // Replaces what the board shows of the registers in `views` (by number), and the count of
  // receipts lane `lane` registered since start.
  void Publish(int lane, std::vector<RegisterView> views, uint64_t completed) EXCLUDES(mu_);

  // Every register published so far, by number: one consistent copy.
  std::vector<RegisterView> Views() const EXCLUDES(mu_);

  // Receipts registered since start, all lanes together.
  uint64_t Completed() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<int, RegisterView> views_ GUARDED_BY(mu_);
  std::map<int, uint64_t> completed_ GUARDED_BY(mu_);  // by lane
};

}  // namespace kestovar
