/*
 * Folds journal records, applied in the order they were written, into three maps: live holds,
 * attempts without a clean end, and the last attempt by register. Apply is the one place that
 * changes them; Pending and Restatement only read them. Restatement turns the maps back into
 * records in an order that rebuilds the same state when applied again, so an attempt's records may
 * be met twice and Apply has to tolerate that.
 */
#include "journal/recovery.h"

#include <algorithm>
#include <set>

namespace kestovar {

// Searches from the second element, so the begun record stays at the front, where the other
// methods look for it; the list must not be empty.
void JournalState::Add(std::vector<JournalRecord>& records, const JournalRecord& r) {
  for (auto k = records.begin() + 1; k != records.end(); ++k) {
    if (k->type == r.type) {
      *k = r;
      return;
    }
  }
  records.push_back(r);
}

void JournalState::Apply(const JournalRecord& r) {
  switch (r.type) {
    case RecordType::kHold: holds_[r.attempt] = r; break;
    case RecordType::kRelease: holds_.erase(r.attempt); break;
    case RecordType::kBegun: {
      std::vector<JournalRecord>& last = last_[r.register_index];
      // A restated begun of an attempt already known changes nothing.
      if (!last.empty() && last.front().attempt == r.attempt) break;
      // An open attempt may no longer be its register's last one; without this check its restated
      // begun would wipe its later records and give it a new place in the order.
      if (open_.count(r.attempt) != 0) break;
      last = {r};
      // The register begins only once what it left open is settled: those marks are done.
      for (auto it = open_.begin(); it != open_.end();) {
        const JournalRecord& b = it->second.records.front();
        // In open_ an outcome is the last record when there is one, since a later step removes it
        // first. An attempt with no outcome stays open even when its register begins another.
        const bool left_open = it->second.records.back().type == RecordType::kOutcome;
        it = left_open && b.register_index == r.register_index ? open_.erase(it) : std::next(it);
      }
      open_[r.attempt] = Open{++begun_, {r}};
      break;
    }
    case RecordType::kPayment:
    case RecordType::kRead:
    case RecordType::kClose:
    case RecordType::kOutcome: {
      for (auto& [reg, last] : last_) {
        if (!last.empty() && last.front().attempt == r.attempt) Add(last, r);
      }
      auto it = open_.find(r.attempt);
      if (it == open_.end()) break;  // an older attempt, ended already or rotated away
      if (r.type != RecordType::kOutcome) {
        // A step after its outcome (a close its register sent when it judged what it left): the
        // attempt goes on, and that outcome no longer says how it ended.
        std::vector<JournalRecord>& records = it->second.records;
        records.erase(std::remove_if(records.begin() + 1, records.end(),
                                     [](const JournalRecord& k) { return k.type == RecordType::kOutcome; }),
                      records.end());
      }
      Add(it->second.records, r);
      if (r.type == RecordType::kOutcome && !r.left_open) open_.erase(it);
      break;
    }
    case RecordType::kNote: break;
  }
}

std::vector<PendingAttempt> JournalState::Pending() const {
  std::vector<std::pair<uint64_t, PendingAttempt>> out;
  for (const auto& [attempt, open] : open_) {
    PendingAttempt p;
    p.begun = open.records.front();
    const JournalRecord* read = nullptr;
    const JournalRecord* close = nullptr;
    const JournalRecord* outcome = nullptr;
    for (const JournalRecord& r : open.records) {
      if (r.type == RecordType::kPayment) p.payment = true;
      if (r.type == RecordType::kRead) read = &r;
      if (r.type == RecordType::kClose) close = &r;
      if (r.type == RecordType::kOutcome) outcome = &r;
    }
    if (outcome != nullptr) p.outcome = *outcome;
    // The furthest step decides: with both a read and a close present, the close's total and flag
    // are used.
    if (close != nullptr) {
      p.kind = PendingAttempt::Kind::kCloseAnnounced;
      p.total = close->total;
      p.paid = close->paid;
    } else if (read != nullptr) {
      p.kind = PendingAttempt::Kind::kLinesSent;
      p.total = read->total;
      p.paid = read->paid;
    } else {
      p.kind = PendingAttempt::Kind::kBegun;
    }
    out.emplace_back(open.order, std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PendingAttempt> pending;
  for (auto& [order, p] : out) pending.push_back(std::move(p));
  return pending;
}

std::vector<JournalRecord> JournalState::Restatement() const {
  std::vector<JournalRecord> out;
  for (const auto& [attempt, hold] : holds_) out.push_back(hold);
  std::vector<std::pair<uint64_t, const std::vector<JournalRecord>*>> open;
  for (const auto& [attempt, o] : open_) open.emplace_back(o.order, &o.records);
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::string> restated;
  for (const auto& [order, records] : open) {
    restated.insert(records->front().attempt);
    out.insert(out.end(), records->begin(), records->end());
  }
  // These come after the open attempts: if register 1 has A without an outcome and then B
  // completed, writing B first would let A's begun replace it as the last attempt on replay.
  for (const auto& [reg, records] : last_) {
    if (records.empty() || restated.count(records.front().attempt) != 0) continue;
    out.insert(out.end(), records.begin(), records.end());
  }
  return out;
}

}  // namespace kestovar
