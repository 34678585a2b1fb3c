#include "journal/recovery.h"

namespace kestovar {

void JournalState::Apply(const JournalRecord& r) {
  switch (r.type) {
    case RecordType::kHold: holds_[r.attempt] = r; break;
    case RecordType::kRelease: holds_.erase(r.attempt); break;
    case RecordType::kBegun: {
      std::vector<JournalRecord>& last = last_[r.register_index];
      // A restated begun of the attempt already known changes nothing.
      if (last.empty() || last.front().attempt != r.attempt) last = {r};
      break;
    }
    case RecordType::kClose:
    case RecordType::kOutcome: {
      auto it = last_.find(r.register_index);
      if (it == last_.end() || it->second.front().attempt != r.attempt) break;  // an older attempt
      std::vector<JournalRecord>& last = it->second;
      for (auto k = last.begin() + 1; k != last.end(); ++k) {
        if (k->type == r.type) {
          *k = r;
          return;
        }
      }
      last.push_back(r);
      break;
    }
    case RecordType::kNote: break;
  }
}

std::optional<PendingAttempt> JournalState::Pending(int register_index) const {
  auto it = last_.find(register_index);
  if (it == last_.end()) return std::nullopt;
  PendingAttempt p;
  p.begun = it->second.front();
  const JournalRecord* close = nullptr;
  const JournalRecord* outcome = nullptr;
  for (const JournalRecord& r : it->second) {
    if (r.type == RecordType::kClose) close = &r;
    if (r.type == RecordType::kOutcome) outcome = &r;
  }
  if (outcome != nullptr) {
    if (!outcome->left_open) return std::nullopt;
    p.kind = PendingAttempt::Kind::kLeftOpen;
  } else if (close != nullptr) {
    p.kind = PendingAttempt::Kind::kCloseAnnounced;
    p.total = close->total;
  } else {
    p.kind = PendingAttempt::Kind::kBegun;
  }
  return p;
}

std::vector<JournalRecord> JournalState::Restatement() const {
  std::vector<JournalRecord> out;
  for (const auto& [attempt, hold] : holds_) out.push_back(hold);
  for (const auto& [reg, records] : last_) out.insert(out.end(), records.begin(), records.end());
  return out;
}

}  // namespace kestovar
