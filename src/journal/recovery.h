#pragma once
// What the journal's records add up to: the files held back, and every attempt that did not end
// cleanly, from which start-up recovery judges what a crash may have left on a register. An
// attempt is known by its own name and names its file and the register that made it, so neither
// a register's later attempts nor another register's can hide it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal/record.h"

namespace kestovar {

// An attempt that did not end cleanly: none of its records is an outcome (the driver ended
// while it ran), or its outcome says it left a receipt possibly open on its register.
struct PendingAttempt {
  // How far it got.
  enum class Kind {
    kBegun,           // lines may have been sent
    kLinesSent,       // every line was sent (a read record); no close was announced
    kCloseAnnounced,  // the close was about to be sent
  };
  Kind kind = Kind::kBegun;
  JournalRecord begun;   // its begun record: the file, its identity and digest, the register
  uint32_t total = 0;    // kLinesSent, kCloseAnnounced: the total the register must show
  bool paid = false;     // kLinesSent, kCloseAnnounced: the close is KEY_CLOSE_ALT
  bool payment = false;  // a part payment was about to be keyed (a payment record)
  std::optional<JournalRecord> outcome;  // its outcome, when it ended leaving a receipt open
};

// The records applied in the order they were written.
class JournalState {
 public:
  void Apply(const JournalRecord& record);

  // Every attempt that did not end cleanly, in the order they were begun.
  std::vector<PendingAttempt> Pending() const;

  // Holds not released, by attempt.
  const std::map<std::string, JournalRecord>& holds() const { return holds_; }

  // What a new journal file begins with, so that no rotation loses it: the live holds, the
  // records of every attempt that did not end cleanly, and of every register's last attempt.
  std::vector<JournalRecord> Restatement() const;

 private:
  struct Open {
    uint64_t order = 0;                 // when it was begun, among all attempts
    std::vector<JournalRecord> records;  // begun, then its later records (one of each type)
  };
  // Puts a later record of an attempt beside its begun record, replacing one of its type.
  static void Add(std::vector<JournalRecord>& records, const JournalRecord& r);

  std::map<std::string, JournalRecord> holds_;
  std::map<std::string, Open> open_;  // by attempt: those without a clean end
  std::map<int, std::vector<JournalRecord>> last_;  // register: its last attempt's records
  uint64_t begun_ = 0;
};

}  // namespace kestovar
