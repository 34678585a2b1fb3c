#pragma once
// What the journal's records add up to: the files held back, and for each register its last
// attempt, from which start-up recovery judges what a crash may have left on the register.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal/record.h"

namespace kestovar {

// A register's last attempt when it did not end cleanly.
struct PendingAttempt {
  enum class Kind {
    kBegun,           // lines may have been sent; no close was announced, no outcome written
    kCloseAnnounced,  // the close was about to be sent; no outcome written
    kLeftOpen,        // it ended, but left a receipt possibly open (text lines, sum 0 or not)
  };
  Kind kind = Kind::kBegun;
  JournalRecord begun;  // its begun record
  uint32_t total = 0;   // kCloseAnnounced: the total the close was announced with
};

// The records applied in the order they were written.
class JournalState {
 public:
  void Apply(const JournalRecord& record);

  // The register's last attempt when it did not end cleanly; nullopt when it did or none is known.
  std::optional<PendingAttempt> Pending(int register_index) const;

  // Holds not released, by attempt.
  const std::map<std::string, JournalRecord>& holds() const { return holds_; }

  // What a new journal file begins with, so that no rotation loses it: the live holds and the
  // records of every register's last attempt.
  std::vector<JournalRecord> Restatement() const;

 private:
  std::map<std::string, JournalRecord> holds_;
  std::map<int, std::vector<JournalRecord>> last_;  // register: begun, then close and outcome
};

}  // namespace kestovar
