// The receipt ledger on its own: a receipt file is one key however its folder is spelled; a file
// is served by one register at a time; what a register left open of a file keeps every other
// register off it until that register has judged it; the same-file rule of the delete; and the
// ledger shared by threads (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ledger/judgement.h"
#include "ledger/ledger.h"
#include "ledger/receipt_key.h"
#include "ledger/same_file.h"
#include "journal/sha256.h"
#include "memory_journal_disk.h"
#include "portable_support.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

struct LedgerRig {
  LedgerRig() {
    fs::create_directories(folder);
    std::ofstream(path, std::ios::binary) << "receipt\n";
  }
  testing::TempDir dir;
  std::string folder = (fs::path(dir.path()) / "ka1").string() + "/";
  std::string path = folder + "r.bon";
  std::unique_ptr<FileSystem> files = NewSystemFileSystem();
  ReceiptLedger ledger{*files, nullptr, {1, 2}};
  int a = 0, b = 0;  // two cycles
};

TEST(LedgerKey, AFolderHasOneSpellingHoweverAPathWritesIt) {
  LedgerRig rig;
  const ReceiptKey key = KeyOf(*rig.files, rig.path);
  EXPECT_TRUE(key.resolved);
  std::vector<std::string> spellings = {rig.folder + "./r.bon", rig.folder + "../ka1/r.bon"};
#ifndef _WIN32
  fs::create_symlink(rig.folder, rig.dir / "link");
  spellings.push_back((rig.dir / "link") + "/r.bon");
#else
  // Names and folders compare without regard to case.
  std::string upper = rig.path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spellings.push_back(upper);
#endif
  for (const std::string& p : spellings) {
    EXPECT_EQ(KeyOf(*rig.files, p), key) << p;
    // Claimed under one spelling, the file is served under no other.
    ReceiptLedger::Taken first = rig.ledger.TryClaim(&rig.a, 1, rig.path);
    ASSERT_EQ(first.take, ReceiptLedger::Take::kTaken);
    EXPECT_EQ(rig.ledger.TryClaim(&rig.b, 2, p).take, ReceiptLedger::Take::kServed) << p;
  }
  // A folder out of reach is keyed as written, and resolved once it is back.
  const ReceiptKey away = KeyOf(*rig.files, (rig.dir / "gone") + "/r.bon");
  EXPECT_FALSE(away.resolved);
  EXPECT_EQ(away.folder, (rig.dir / "gone") + "/");
}

TEST(LedgerClaims, AFileIsServedByOneRegisterAtATimeAndWhatOneLeftOpenWaitsForIt) {
  LedgerRig rig;
  {
    ReceiptLedger::Taken taken = rig.ledger.TryClaim(&rig.a, 1, rig.path);
    ASSERT_EQ(taken.take, ReceiptLedger::Take::kTaken);
    EXPECT_EQ(rig.ledger.TryClaim(&rig.b, 2, rig.path).take, ReceiptLedger::Take::kServed);
    // Given up before anything was sent: the file is anyone's again.
    ServiceEnd end;
    end.reason = "register does not answer";
    taken.claim->Finish(end);
  }
  {
    ReceiptLedger::Taken taken = rig.ledger.TryClaim(&rig.b, 2, rig.path);
    ASSERT_EQ(taken.take, ReceiptLedger::Take::kTaken);
    JournalRecord begun;
    begun.register_index = 2;
    begun.file = rig.path;
    ASSERT_FALSE(taken.claim->Begin(begun));
    // Given up with its lines on KA2: KA2 must judge what it left before anyone takes the file.
    ServiceEnd end;
    end.reason = "sums differ";
    end.left_open = true;
    end.lines_sent = true;
    taken.claim->Finish(end);
  }
  const ReceiptLedger::Taken other = rig.ledger.TryClaim(&rig.a, 1, rig.path);
  EXPECT_EQ(other.take, ReceiptLedger::Take::kAwaiting);
  EXPECT_NE(other.reason.find("KA2"), std::string::npos) << other.reason;
  ASSERT_TRUE(rig.ledger.BindingOf(2));
  EXPECT_EQ(rig.ledger.BindingOf(2)->path, rig.path);
  EXPECT_FALSE(rig.ledger.BindingOf(1));
  {
    ReceiptLedger::Taken own = rig.ledger.TryClaim(&rig.b, 2, rig.path);
    ASSERT_EQ(own.take, ReceiptLedger::Take::kTaken);
    ASSERT_TRUE(own.claim->binding());
    own.claim->Adopt();
    EXPECT_TRUE(own.claim->Settled("cleared"));
  }
  EXPECT_EQ(rig.ledger.TryClaim(&rig.a, 1, rig.path).take, ReceiptLedger::Take::kTaken);
}

// What an earlier run left is bound to its file before any register takes one; once the
// register that began it is no longer configured (a reload), the file is held for the operator
// with a line saying why.
TEST(LedgerRecovery, AnEarlierRunsAttemptWaitsForItsOwnRegister) {
  LedgerRig rig;
  MemoryJournalDisk disk;
  {
    ReceiptJournal before(disk, "/j", [] { return int64_t{1}; });
    std::string why;
    ASSERT_TRUE(before.Load(&why)) << why;
    JournalRecord begun;
    begun.type = RecordType::kBegun;
    begun.attempt = "a1";
    begun.register_index = 2;
    begun.file = rig.path;
    ASSERT_FALSE(before.Write(begun));
  }
  ReceiptJournal journal(disk, "/j", [] { return int64_t{2}; });
  ReceiptLedger ledger(*rig.files, &journal, {1, 2});
  EXPECT_EQ(ledger.TryClaim(&rig.a, 1, rig.path).take, ReceiptLedger::Take::kNotReady) << "not read yet";
  ASSERT_FALSE(ledger.Ready());
  const ReceiptLedger::Taken other = ledger.TryClaim(&rig.a, 1, rig.path);
  EXPECT_EQ(other.take, ReceiptLedger::Take::kAwaiting);
  ASSERT_TRUE(ledger.BindingOf(2));
  EXPECT_TRUE(ledger.BindingOf(2)->earlier_run);
  ASSERT_EQ(ledger.Held().size(), 1u);
  EXPECT_EQ(ledger.Held()[0].reason, "waiting for KA2 to judge what it left open of it");
  ledger.SetRegisters({1});
  EXPECT_FALSE(ledger.BindingOf(2));
  EXPECT_EQ(ledger.TryClaim(&rig.a, 1, rig.path).take, ReceiptLedger::Take::kHeld);
  const std::vector<std::string> notes = ledger.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], rig.path + ": begun on KA2, which is not configured now: what it left on KA2 cannot be judged; "
                                 "held back until released (kestovar --release) or removed: check KA2's tape first");
  EXPECT_EQ(journal.Holds().size(), 1u) << "the hold outlives a restart";
}

TEST(LedgerClaims, AServiceCutShortLeavesTheFileToItsRegisterAsACrashWould) {
  LedgerRig rig;
  {
    ReceiptLedger::Taken taken = rig.ledger.TryClaim(&rig.a, 1, rig.path);
    JournalRecord begun;
    begun.register_index = 1;
    ASSERT_FALSE(taken.claim->Begin(begun));
    ASSERT_FALSE(taken.claim->LinesSent(0, false));
  }  // no outcome: a stop or an error cut it short
  EXPECT_EQ(rig.ledger.TryClaim(&rig.b, 2, rig.path).take, ReceiptLedger::Take::kAwaiting);
  const std::optional<Binding> bound = rig.ledger.BindingOf(1);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->attempt.kind, PendingAttempt::Kind::kLinesSent);
  EXPECT_FALSE(bound->earlier_run);
}

// What a register's own sum says of what it left, every way an attempt can end.
TEST(LedgerJudgement, TheRegistersSumDecidesWhatItLeft) {
  using J = Judgement;
  using K = PendingAttempt::Kind;
  struct Case {
    const char* what;
    K kind;
    uint32_t total;
    bool payment;
    int ended;  // 0: no outcome; 1: its outcome held the file; 2: its clearing was begun
    uint32_t sum;
    J::Action action;
  } cases[] = {
      {"close took effect", K::kCloseAnnounced, 500, false, 0, 0, J::kCompleted},
      {"close never reached", K::kCloseAnnounced, 500, false, 0, 500, J::kCancel},
      {"close never reached, a part payment in it", K::kCloseAnnounced, 200, true, 0, 200, J::kClose},
      {"close of text only", K::kCloseAnnounced, 0, false, 0, 0, J::kHold},
      {"close, sum neither", K::kCloseAnnounced, 500, false, 0, 300, J::kHold},
      {"lines sent, text only", K::kLinesSent, 0, false, 0, 0, J::kClose},
      {"lines sent, part payment, whole", K::kLinesSent, 200, true, 0, 200, J::kClose},
      {"lines sent, part payment, not whole", K::kLinesSent, 200, true, 0, 50, J::kCancelAndHold},
      {"lines sent, sales", K::kLinesSent, 500, false, 0, 500, J::kCancel},
      {"begun", K::kBegun, 0, false, 0, 300, J::kCancel},
      {"begun, part payment", K::kBegun, 0, true, 0, 0, J::kCancelAndHold},
      {"held once already", K::kCloseAnnounced, 500, true, 1, 0, J::kCancel},
      // Once its clearing began, a sum of 0 is the clearing's: never its close, nor a whole receipt.
      {"clearing begun, close announced", K::kCloseAnnounced, 500, false, 2, 0, J::kCancel},
      {"clearing begun, text only", K::kLinesSent, 0, false, 2, 0, J::kCancel},
      {"clearing begun, part payment", K::kLinesSent, 200, true, 2, 200, J::kCancelAndHold},
  };
  for (const Case& c : cases) {
    PendingAttempt a;
    a.kind = c.kind;
    a.total = c.total;
    a.payment = c.payment;
    if (c.ended != 0) {
      a.outcome = JournalRecord{};
      a.outcome->result = c.ended == 1 ? Result::kHeld : Result::kGivenUp;
      a.outcome->clearing = c.ended == 2;
    }
    EXPECT_EQ(Judge(a, c.sum).action, c.action) << c.what;
  }
  // An attempt that ended had its close judged live (refused, or still open): a sum of 0 then
  // is no close taking effect.
  PendingAttempt refused;
  refused.kind = K::kCloseAnnounced;
  refused.total = 500;
  refused.outcome = JournalRecord{};
  refused.outcome->result = Result::kGivenUp;
  EXPECT_EQ(Judge(refused, 0).action, J::kCancel);
}

TEST(LedgerSameFile, IdentityFirstThenTheContent) {
  LedgerRig rig;
  std::unique_ptr<FileReader> in = rig.files->OpenRead(rig.path);
  ASSERT_TRUE(in);
  const FileStamp read = in->Stamp();
  in.reset();
  const std::string sha = Sha256Hex("receipt\n");
  // Another file under the name is kept, whatever its content.
  const std::string tmp = rig.folder + "t";
  std::ofstream(tmp, std::ios::binary) << "receipt\n";
  fs::rename(tmp, rig.path);
  EXPECT_EQ(DeleteReceiptFile(*rig.files, rig.path, read, sha).kind, DeleteOutcome::kOtherFile);
  // The same file touched is deleted by its content; changed, or without a digest, it is kept.
  std::unique_ptr<FileReader> again = rig.files->OpenRead(rig.path);
  const FileStamp now = again->Stamp();
  again.reset();
  fs::last_write_time(rig.path, fs::last_write_time(rig.path) + std::chrono::seconds(5));
  EXPECT_EQ(DeleteReceiptFile(*rig.files, rig.path, now, "").kind, DeleteOutcome::kChanged);
  std::ofstream(rig.path, std::ios::binary | std::ios::app) << "more\n";
  EXPECT_EQ(DeleteReceiptFile(*rig.files, rig.path, now, sha).kind, DeleteOutcome::kChanged);
  std::ofstream(rig.path, std::ios::binary | std::ios::trunc) << "receipt\n";
  fs::last_write_time(rig.path, fs::last_write_time(rig.path) + std::chrono::seconds(5));
  // A record of an older run keeps no birth: device and inode name the file.
  FileStamp older = now;
  older.birth_ns = 0;
  EXPECT_EQ(DeleteReceiptFile(*rig.files, rig.path, older, sha).kind, DeleteOutcome::kDeleted);
  EXPECT_FALSE(fs::exists(rig.path));
  EXPECT_EQ(DeleteReceiptFile(*rig.files, rig.path, now, sha).kind, DeleteOutcome::kGone);
}

// Lanes race for the files of one folder: each file is served by one lane at a time, and each
// is taken exactly once when every service ends completed.
TEST(LedgerThreads, LanesRacingForOneFolderEachTakeAFileAlone) {
  LedgerRig rig;
  constexpr int kFiles = 40;
  std::vector<std::string> paths;
  for (int k = 0; k < kFiles; ++k) {
    paths.push_back(rig.folder + "f" + std::to_string(k) + ".bon");
    std::ofstream(paths.back()) << k << "\n";
  }
  std::vector<std::atomic<int>> serving(kFiles);
  std::vector<std::atomic<int>> done(kFiles);
  std::atomic<int> overlaps{0};
  std::vector<std::thread> lanes;
  std::vector<int> servers(4);
  for (int l = 0; l < 4; ++l) {
    lanes.emplace_back([&, l] {
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kFiles; ++k) {
          if (done[k].load() != 0) continue;
          ReceiptLedger::Taken taken = rig.ledger.TryClaim(&servers[l], l + 1, paths[k]);
          if (taken.take != ReceiptLedger::Take::kTaken) continue;
          if (serving[k].fetch_add(1) != 0) overlaps.fetch_add(1);
          if (done[k].load() == 0) {
            fs::remove(paths[k]);
            done[k].fetch_add(1);
            ServiceEnd end;
            end.completed = true;
            taken.claim->Finish(end);
          }
          serving[k].fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& t : lanes) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (int k = 0; k < kFiles; ++k) EXPECT_EQ(done[k].load(), 1) << k;
  EXPECT_TRUE(rig.ledger.Held().empty());
}

}  // namespace
}  // namespace kestovar
