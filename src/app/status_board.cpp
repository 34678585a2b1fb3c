/*
 * Holds the latest view of each register and one count per lane under a single mutex; readers
 * leave with copies.
 */
#include "app/status_board.h"

namespace kestovar {

void StatusBoard::Publish(int lane, std::vector<RegisterView> views, uint64_t completed) {
  MutexLock lock(mu_);
  // Stored, not added: publishing 5 and then 7 leaves 7 for the lane.
  completed_[lane] = completed;
  for (RegisterView& v : views) {
    // Taken out first, so the key does not refer into the view being moved from.
    const int number = v.number;
    views_.insert_or_assign(number, std::move(v));
  }
}

std::vector<RegisterView> StatusBoard::Views() const {
  MutexLock lock(mu_);
  std::vector<RegisterView> out;
  out.reserve(views_.size());
  for (const auto& [number, v] : views_) out.push_back(v);
  return out;
}


uint64_t StatusBoard::Completed() const {
  MutexLock lock(mu_);
  uint64_t sum = 0;
  for (const auto& [lane, n] : completed_) sum += n;
  return sum;
}

}  // namespace kestovar
