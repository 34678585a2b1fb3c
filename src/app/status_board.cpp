#include "app/status_board.h"

namespace kestovar {

void StatusBoard::Publish(std::vector<RegisterView> views) {
  MutexLock lock(mu_);
  for (RegisterView& v : views) {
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

}  // namespace kestovar
