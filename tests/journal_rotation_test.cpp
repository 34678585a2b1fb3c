// The journal's files over time: a fault at every write across rotations (refused, torn, not
// confirmed, with the run ended there or going on) costs no live hold and no pending attempt;
// thousands of holds cost no more appends per record; history goes by age and size, oldest
// first, never a file that the newest whole head does not restate.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal/listing.h"
#include "journal/reader.h"
#include "journal/record.h"
#include "journal/recovery.h"
#include "journal/writer.h"
#include "memory_journal_disk.h"

namespace kestovar {
namespace {

constexpr int64_t kDay = 86400000;

JournalRecord Rec(RecordType type, const std::string& attempt, int reg) {
  JournalRecord r;
  r.type = type;
  r.attempt = attempt;
  r.register_index = reg;
  r.port = "COM" + std::to_string(reg);
  r.file = "/srv/ka" + std::to_string(reg) + "/" + attempt + ".bon";
  r.sha256 = "sha-" + attempt;
  r.reason = type == RecordType::kHold ? "given up after its lines were sent" : "";
  r.total = 1000;
  return r;
}

// What a start learns of a journal: its live holds and its pending attempts, as text that
// compares whole.
std::string Known(const std::map<std::string, JournalRecord>& holds, const std::vector<PendingAttempt>& pending) {
  std::string out;
  for (const auto& [attempt, hold] : holds) out += "hold " + attempt + "\n";
  for (const PendingAttempt& p : pending) {
    out += "pending " + p.begun.attempt + " kind " + std::to_string(static_cast<int>(p.kind)) + " total " +
           std::to_string(p.total) + "\n";
  }
  return out;
}

struct Rig {
  MemoryJournalDisk disk;
  int64_t now = 1766396194000;
  JournalLimits limits;
  std::unique_ptr<ReceiptJournal> journal;
  Rig() { disk.now_ms = [this] { return now; }; }
  void Start() {
    journal = std::make_unique<ReceiptJournal>(disk, "/j", [this] { return ++now; }, limits);
    std::string error;
    ASSERT_TRUE(journal->Load(&error)) << error;
  }
  // What a fresh start knows, and the notes its reading gave (the running journal's lock set
  // aside meanwhile, as if its process had ended).
  std::string Reloaded(std::vector<std::string>* notes = nullptr) {
    const std::set<std::string> locked = std::exchange(disk.locked, {});
    std::string known;
    {
      ReceiptJournal next(disk, "/j", [this] { return now; }, limits);
      std::string error;
      EXPECT_TRUE(next.Load(&error)) << error;
      if (notes != nullptr) *notes = next.TakeNotes();
      known = Known(next.Holds(), next.TakePending());
    }
    disk.locked = locked;
    return known;
  }
};

// A till's day in records: four registers each leave an attempt unfinished (begun; lines sent;
// a close announced), files are held back, then receipts are registered on every register, a
// hold is released and another made, enough to rotate many times.
std::vector<JournalRecord> Day() {
  std::vector<JournalRecord> day;
  for (int reg = 1; reg <= 4; ++reg) {
    const std::string a = "open" + std::to_string(reg);
    day.push_back(Rec(RecordType::kBegun, a, reg));
    if (reg >= 2) day.push_back(Rec(RecordType::kRead, a, reg));
    if (reg >= 3) day.push_back(Rec(RecordType::kClose, a, reg));
  }
  for (int h = 1; h <= 6; ++h) {
    const std::string a = "held" + std::to_string(h);
    day.push_back(Rec(RecordType::kBegun, a, 4));
    JournalRecord out = Rec(RecordType::kOutcome, a, 4);
    out.result = Result::kHeld;
    day.push_back(out);
    day.push_back(Rec(RecordType::kHold, a, 4));
  }
  for (int k = 1; k <= 30; ++k) {
    const int reg = 1 + k % 4;
    const std::string a = "r" + std::to_string(k);
    day.push_back(Rec(RecordType::kBegun, a, reg));
    day.push_back(Rec(RecordType::kClose, a, reg));
    JournalRecord out = Rec(RecordType::kOutcome, a, reg);
    out.result = Result::kCompleted;
    day.push_back(out);
    if (k == 10) day.push_back(Rec(RecordType::kRelease, "held2", 4));
    if (k == 20) day.push_back(Rec(RecordType::kHold, "r20", reg));
  }
  return day;
}

// Writes the day as the cycle does: an attempt whose begun record was not written is not begun
// (its later records are not written), a close not written is not sent (the attempt is given up).
// Each record is applied to *confirmed once the journal has it on the disk: at once, or, for a
// record that ends something and that the disk refused, when the journal writes it first at its
// next write that succeeds. A begun or close record whose write failed goes to *uncertain: all of
// it may have reached the disk. Returns false when a simulated crash ended the run (the record
// it cut, and any the journal still kept, go to *uncertain).
bool WriteDay(ReceiptJournal& journal, JournalState* confirmed, std::vector<JournalRecord>* uncertain) {
  std::map<std::string, bool> not_begun;
  std::vector<JournalRecord> kept;
  const auto confirm = [&](const JournalRecord* r) {
    for (const JournalRecord& k : kept) confirmed->Apply(k);
    kept.clear();
    if (r != nullptr) confirmed->Apply(*r);
  };
  std::function<bool(const JournalRecord&)> write = [&](const JournalRecord& r) {
    std::optional<std::string> failed;
    try {
      failed = journal.Write(r);
    } catch (const SimulatedCrash&) {
      uncertain->insert(uncertain->end(), kept.begin(), kept.end());
      uncertain->push_back(r);
      return false;
    }
    if (!failed) {
      confirm(&r);
      return true;
    }
    if (r.type != RecordType::kBegun && r.type != RecordType::kClose) {
      kept.push_back(r);
      return true;
    }
    uncertain->push_back(r);
    not_begun[r.attempt] = true;
    if (r.type == RecordType::kClose) {
      JournalRecord out = Rec(RecordType::kOutcome, r.attempt, r.register_index);
      out.left_open = true;
      return write(out);
    }
    return true;
  };
  for (const JournalRecord& r : Day()) {
    if (!not_begun[r.attempt] && !write(r)) return false;
  }
  // At the day's end what the journal still keeps is written once the disk takes it.
  if (!kept.empty() && !journal.Ready()) confirm(nullptr);
  return true;
}

// A start after the faults: what the confirmed records say is known, and the records whose
// write failed may be known too (all of them may have reached the disk) or not.
void ExpectKnown(Rig& rig, const JournalState& confirmed, const std::vector<JournalRecord>& uncertain,
                 bool uncertain_may_be_there) {
  std::vector<std::string> notes;
  const std::string known = rig.Reloaded(&notes);
  const std::string without = Known(confirmed.holds(), confirmed.Pending());
  JournalState with = confirmed;
  for (const JournalRecord& r : uncertain) with.Apply(r);
  EXPECT_TRUE(known == without || (uncertain_may_be_there && known == Known(with.holds(), with.Pending())))
      << "known after the fault:\n" << known << "confirmed:\n" << without;
  // A torn line is only ever a file's last.
  for (const std::string& n : notes) EXPECT_NE(n.find("the last line was cut short"), std::string::npos) << n;
}

TEST(JournalRotation, AFaultAtEveryWriteAcrossRotationsCostsNoLiveHoldOrPendingAttempt) {
  JournalLimits limits;
  limits.file_bytes = 1500;   // a rotation every few receipts
  limits.keep_bytes = 6000;   // and old files dropped at most of them
  limits.keep_ms = 0;
  int writes = 0;
  {
    Rig rig;
    rig.limits = limits;
    rig.Start();
    JournalState model;
    std::vector<JournalRecord> none;
    ASSERT_TRUE(WriteDay(*rig.journal, &model, &none));
    ASSERT_TRUE(none.empty());
    writes = rig.disk.appends;
    const std::string clean = rig.Reloaded();
    ASSERT_EQ(clean, Known(model.holds(), model.Pending()));
    ASSERT_GE(rig.disk.JournalFiles().back(), "/j/journal-000010.jsonl") << "it rotates many times";
    ASSERT_NE(clean.find("pending open4 kind 2"), std::string::npos) << clean;
    ASSERT_NE(clean.find("hold held1"), std::string::npos) << clean;
  }
  using Fault = MemoryJournalDisk::Fault;
  for (int at = 1; at <= writes; ++at) {
    // One write fails, each way a write can fail, with the run ended there or going on.
    for (const Fault fault : {Fault::kRefused, Fault::kTorn, Fault::kUnsynced}) {
      for (const bool crash : {true, false}) {
        SCOPED_TRACE("write " + std::to_string(at) + " fault " + std::to_string(static_cast<int>(fault)) +
                     (crash ? ", the run ends there" : ", the run goes on"));
        Rig rig;
        rig.limits = limits;
        rig.disk.fail_at = at;
        rig.disk.fault = fault;
        rig.disk.crash = crash;
        JournalState confirmed;
        std::vector<JournalRecord> uncertain;
        try {
          rig.Start();  // the first write is the first file's head
        } catch (const SimulatedCrash&) {
        }
        if (rig.disk.appends < at || !crash) WriteDay(*rig.journal, &confirmed, &uncertain);
        rig.disk.fail_at = 0;
        ExpectKnown(rig, confirmed, uncertain, fault == Fault::kUnsynced || crash);
      }
    }
    // Twelve writes in a row fail, torn or refused, across the rotations they fall in; then the
    // disk takes records again.
    for (const Fault fault : {Fault::kRefused, Fault::kTorn}) {
      SCOPED_TRACE("writes " + std::to_string(at) + ".." + std::to_string(at + 11) + " fault " +
                   std::to_string(static_cast<int>(fault)));
      Rig rig;
      rig.limits = limits;
      rig.disk.fault = fault;
      rig.disk.on_append = [&rig, at] {
        if (rig.disk.appends >= at && rig.disk.appends < at + 12) rig.disk.fail_at = rig.disk.appends;
      };
      JournalState confirmed;
      std::vector<JournalRecord> uncertain;
      rig.Start();
      WriteDay(*rig.journal, &confirmed, &uncertain);
      ExpectKnown(rig, confirmed, uncertain, false);
    }
  }
}

TEST(JournalRotation, ThousandsOfHoldsCostOneAppendPerRecordAndKeepTheirHistory) {
  Rig rig;
  rig.Start();
  for (int h = 0; h < 5000; ++h) {
    JournalRecord hold = Rec(RecordType::kHold, "1.0.1766396194000-" + std::to_string(h), 1);
    hold.sha256 = std::string(64, 'c');  // a digest as long as a real one
    ASSERT_FALSE(rig.journal->Write(hold));
  }
  // The holds alone are past the file bound: the newest file's head restates them all.
  const std::string newest = rig.disk.JournalFiles().back();
  ASSERT_GT(JournalHeadEnd(rig.disk.files[newest]).value_or(0), JournalLimits{}.file_bytes);
  const size_t files_before = rig.disk.JournalFiles().size();
  const int appends_before = rig.disk.appends;
  // With the restatement past the file bound, a record costs one append, not a new file.
  const int records = 300;
  for (int k = 0; k < records / 2; ++k) {
    const std::string a = "r" + std::to_string(k);
    ASSERT_FALSE(rig.journal->Write(Rec(RecordType::kBegun, a, 2)));
    JournalRecord out = Rec(RecordType::kOutcome, a, 2);
    out.result = Result::kCompleted;
    ASSERT_FALSE(rig.journal->Write(out));
  }
  EXPECT_LE(rig.disk.appends - appends_before, records + 1);
  EXPECT_LE(rig.disk.JournalFiles().size(), files_before + 1);
  // Nothing of it was dropped, and a start takes the newest file up as it is: no head rewritten.
  EXPECT_EQ(rig.disk.JournalFiles().front(), "/j/journal-000001.jsonl");
  const int appends_at_start = rig.disk.appends;
  rig.Start();
  EXPECT_EQ(rig.disk.appends, appends_at_start);
  EXPECT_EQ(rig.journal->Holds().size(), 5000u);
}

// History is kept by time, not by starts: ten starts of a receipt each leave one file holding
// all ten attempts, each listed once.
TEST(JournalRotation, StartsCostNoHistory) {
  Rig rig;
  for (int start = 0; start < 10; ++start) {
    rig.Start();
    const std::string a = rig.journal->NewAttempt();
    ASSERT_FALSE(rig.journal->Write(Rec(RecordType::kBegun, a, 1 + start % 2)));
    JournalRecord out = Rec(RecordType::kOutcome, a, 1 + start % 2);
    out.result = Result::kCompleted;
    ASSERT_FALSE(rig.journal->Write(out));
  }
  EXPECT_EQ(rig.disk.JournalFiles(), std::vector<std::string>{"/j/journal-000001.jsonl"});
  std::string error;
  ReceiptListing listing({});
  const JournalContent content = *ReadJournal(rig.disk, "/j", &error);
  for (const JournalRecord& r : content.records) listing.Add(r);
  const std::vector<ReceiptSummary> all = listing.Take();
  ASSERT_EQ(all.size(), 10u);
  for (const ReceiptSummary& s : all) EXPECT_EQ(s.outcome, Result::kCompleted) << s.attempt;
}

TEST(JournalRotation, HistoryGoesByAgeAndSizeOldestFirst) {
  struct Case {
    const char* what;
    int64_t keep_days;
    uint64_t keep_bytes;
    bool refuse_remove;
    std::vector<std::string> kept;  // after a day of six files, one a day
  } cases[] = {
      {"no bounds: all kept", 0, 0, false,
       {"000001", "000002", "000003", "000004", "000005", "000006", "000007"}},
      {"files last written more than 3 days ago go", 3, 0, false, {"000004", "000005", "000006", "000007"}},
      {"files last written more than 4 days ago go", 4, 0, false, {"000003", "000004", "000005", "000006", "000007"}},
      // Files of 886, then 1303 bytes, and the new one's head: the three oldest must go.
      {"the oldest go while all are more than 5000 bytes", 0, 5000, false, {"000004", "000005", "000006", "000007"}},
      {"within both: the age bound drops more", 4, 7000, false, {"000003", "000004", "000005", "000006", "000007"}},
      {"within both: the size bound drops more", 4, 5000, false, {"000004", "000005", "000006", "000007"}},
      {"a file that cannot be removed stays", 3, 5000, true,
       {"000001", "000002", "000003", "000004", "000005", "000006", "000007"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.limits.file_bytes = 1000;
    rig.limits.keep_ms = c.keep_days * kDay;
    rig.limits.keep_bytes = c.keep_bytes;
    rig.disk.refuse_remove = c.refuse_remove;
    rig.Start();
    ASSERT_FALSE(rig.journal->Write(Rec(RecordType::kHold, "kept", 3)));
    // A day a file: each day's records fill one, and the next day's records begin the next. The
    // last day's begins half a day later, so no file is last written just at a bound.
    const auto newest = [&] { return rig.disk.JournalFiles().back(); };
    for (int day = 0; day < 6; ++day) {
      const std::string today = newest();
      for (int k = 0; newest() == today && k < 100; ++k) {
        const std::string a = "d" + std::to_string(day) + "-" + std::to_string(k);
        ASSERT_FALSE(rig.journal->Write(Rec(RecordType::kBegun, a, 1)));
        if (newest() != today) break;
        JournalRecord out = Rec(RecordType::kOutcome, a, 1);
        out.result = Result::kCompleted;
        ASSERT_FALSE(rig.journal->Write(out));
      }
      rig.now += kDay + (day == 4 ? kDay / 2 : 0);
    }
    std::vector<std::string> kept;
    for (const std::string& f : rig.disk.JournalFiles()) kept.push_back(f.substr(11, 6));
    EXPECT_EQ(kept, c.kept);
    // The newest whole head restates what is live, whatever went.
    EXPECT_EQ(rig.Reloaded().find("hold kept"), 0u);
    if (c.refuse_remove) {
      // Tried again at the next rotation once it can be removed.
      rig.disk.refuse_remove = false;
      for (int k = 0; newest() == "/j/journal-000007.jsonl" && k < 100; ++k) {
        ASSERT_FALSE(rig.journal->Write(Rec(RecordType::kBegun, "late" + std::to_string(k), 1)));
      }
      // By age 1..3 go; then the size: four files of about 1300 bytes and the new head.
      EXPECT_EQ(rig.disk.JournalFiles().front(), "/j/journal-000005.jsonl");
    }
  }
}

}  // namespace
}  // namespace kestovar
