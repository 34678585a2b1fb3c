// The journal's own parts: the digest, the record format, the state the records add up to, and
// the writer's flushing, rotation and failures on a disk in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "journal/json_line.h"
#include "journal/reader.h"
#include "journal/record.h"
#include "journal/recovery.h"
#include "journal/sha256.h"
#include "journal/writer.h"
#include "memory_journal_disk.h"

namespace kestovar {
namespace {

TEST(JournalSha256, StandardVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                      "klmnopqrlmnopqrsmnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  // A million 'a', fed in uneven chunks across block boundaries.
  Sha256 s;
  const std::string chunk(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    s.Update(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(s.Hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Lengths around the padding boundary (55, 56, 64 bytes) against a byte-at-a-time digest.
  for (size_t len : {55u, 56u, 63u, 64u, 65u}) {
    const std::string text(len, 'x');
    Sha256 one;
    for (char c : text) one.Update(std::string_view(&c, 1));
    EXPECT_EQ(one.Hex(), Sha256Hex(text)) << len;
  }
  EXPECT_EQ(Sha256Hex(std::string(56, 'x')).size(), 64u);
}

TEST(JournalFormat, RecordsRoundTripAndFileNamesKeepTheirBytes) {
  JournalRecord r;
  r.type = RecordType::kBegun;
  r.attempt = "1766400000000-7";
  r.time_ms = 1766396194120;
  r.register_index = 3;
  r.port = "COM3";
  r.ident = "AA55011008313233343536373839";
  // Windows-1251 bytes, a quote, a backslash, a newline and valid UTF-8 in one name.
  r.file = std::string("/srv/ka3/\xF0\xE5\xF7\"q\\\n\xD0\xB6.bon");
  r.size = 123;
  r.mtime_ns = 1766396000123456789;
  r.ctime_ns = 1766396000223456789;
  r.device = 18446744073709551615u;  // past the largest signed number
  r.inode = 42;
  r.sha256 = Sha256Hex("x");
  const std::string line = EncodeRecord(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("\"time\":\"2025-12-22T09:36:34.120Z\""), std::string::npos) << line;
  EXPECT_NE(line.find("\\u00f0\\u00e5\\u00f7\\\"q\\\\\\u000a\xD0\xB6"), std::string::npos) << line;
  const std::optional<JournalRecord> back = DecodeRecord(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file, r.file);
  EXPECT_EQ(back->attempt, r.attempt);
  EXPECT_EQ(back->time_ms, r.time_ms);
  EXPECT_EQ(back->register_index, 3);
  EXPECT_EQ(back->size, 123u);
  EXPECT_EQ(back->mtime_ns, r.mtime_ns);
  EXPECT_EQ(back->ctime_ns, r.ctime_ns);
  EXPECT_EQ(back->device, r.device);
  EXPECT_EQ(back->inode, 42u);
  EXPECT_EQ(back->sha256, r.sha256);

  JournalRecord close;
  close.type = RecordType::kClose;
  close.attempt = "a";
  close.time_ms = 1;
  close.register_index = 1;
  close.total = 4294967295u;
  EXPECT_EQ(EncodeRecord(close),
            "{\"type\":\"close\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\","
            "\"register\":1,\"total\":4294967295}");
  EXPECT_EQ(DecodeRecord(EncodeRecord(close))->total, 4294967295u);

  // What recovery tells receipts apart by: the close key, a part payment, the file's birth, and
  // a hold's identity and whether its receipt is on the register (an older hold says so by its
  // reason).
  close.paid = true;
  EXPECT_TRUE(DecodeRecord(EncodeRecord(close))->paid);
  JournalRecord read = close;
  read.type = RecordType::kRead;
  EXPECT_EQ(DecodeRecord(EncodeRecord(read))->type, RecordType::kRead);
  EXPECT_TRUE(DecodeRecord(EncodeRecord(read))->paid);
  JournalRecord payment = close;
  payment.type = RecordType::kPayment;
  EXPECT_EQ(DecodeRecord(EncodeRecord(payment))->type, RecordType::kPayment);
  r.birth_ns = 1766396000323456789;
  EXPECT_EQ(DecodeRecord(EncodeRecord(r))->birth_ns, r.birth_ns);
  JournalRecord hold = r;
  hold.type = RecordType::kHold;
  hold.reason = "close outcome unknown";
  const std::optional<JournalRecord> held = DecodeRecord(EncodeRecord(hold));
  ASSERT_TRUE(held);
  EXPECT_EQ(StampOf(*held), StampOf(r));
  EXPECT_FALSE(held->registered);
  hold.registered = true;
  EXPECT_TRUE(DecodeRecord(EncodeRecord(hold))->registered);
  const std::string older =
      "{\"type\":\"hold\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\",\"register\":1,"
      "\"file\":\"/f\",\"sha256\":\"h\",\"reason\":\"registered but not deleted\"}";
  ASSERT_TRUE(DecodeRecord(older));
  EXPECT_TRUE(DecodeRecord(older)->registered);
  EXPECT_EQ(DecodeRecord(older)->inode, 0u);
}

TEST(JournalFormat, DamagedLinesAreNoRecords) {
  const std::string good =
      "{\"type\":\"close\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\",\"register\":1,\"total\":5}";
  ASSERT_TRUE(DecodeRecord(good));
  for (const std::string& bad : {
           good.substr(0, good.size() - 1),                       // torn
           good.substr(0, 40),                                    // torn in a string
           std::string("{\"type\":\"close\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\"}"),  // no total
           std::string("{\"type\":\"close\",\"time\":\"x\",\"attempt\":\"a\",\"total\":5}"),  // bad time
           std::string("{\"type\":\"close\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\",\"total\":-1}"),
           std::string("{\"type\":\"close\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\",\"total\":99999999999999999999}"),
           std::string("{\"type\":\"frob\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\"}"),
           std::string("{\"type\":\"outcome\",\"time\":\"1970-01-01T00:00:00.001Z\",\"attempt\":\"a\",\"result\":\"maybe\"}"),
           good + "x",
           std::string("{\"type\":[1],\"time\":\"t\"}"),
           std::string("\x00\x00\x00", 3),                          // a power cut's zeroed block
       }) {
    EXPECT_FALSE(DecodeRecord(bad)) << bad;
  }
}

TEST(JournalFormat, UtcTimes) {
  EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatUtc(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(ParseUtc("2000-02-29"), 951782400000);
  EXPECT_EQ(ParseUtc("2000-02-29T01:02"), 951782400000 + 3720000);
  EXPECT_EQ(ParseUtc("2000-02-29 01:02:03Z"), 951782400000 + 3723000);
  EXPECT_EQ(ParseUtc(FormatUtc(1766396194120)), 1766396194120);
  for (const char* bad : {"", "2000-13-01", "2000-02-29T1:02", "2000-02-29T01:02:03.4", "yesterday"}) {
    EXPECT_FALSE(ParseUtc(bad)) << bad;
  }
}

TEST(JournalFormat, ATornLastLineIsLeftOutWithOneNote) {
  JournalRecord note;
  note.type = RecordType::kNote;
  note.time_ms = 5;
  note.reason = "x";
  const std::string line = EncodeRecord(note) + "\n";
  std::vector<JournalRecord> records;
  std::vector<std::string> notes;
  ParseJournalText(line + "garbage\n" + line + line.substr(0, 10), "/j/journal-000001.jsonl", &records, &notes);
  EXPECT_EQ(records.size(), 2u);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "journal /j/journal-000001.jsonl:2: not a record of this journal; ignored");
  EXPECT_EQ(notes[1], "journal /j/journal-000001.jsonl:4: the last line was cut short (a crash while it was written); ignored");
}

JournalRecord Rec(RecordType type, const std::string& attempt, int reg = 1) {
  JournalRecord r;
  r.type = type;
  r.attempt = attempt;
  r.register_index = reg;
  r.file = "/f/" + attempt;
  r.sha256 = "h" + attempt;
  r.time_ms = 1000;
  return r;
}

// How far every attempt without a clean end got, in the order begun; kLeftOpen: it ended
// leaving a receipt open.
constexpr int kLeftOpen = -1;
std::vector<int> Kinds(const JournalState& s) {
  std::vector<int> out;
  for (const PendingAttempt& p : s.Pending()) out.push_back(p.outcome ? kLeftOpen : static_cast<int>(p.kind));
  return out;
}

TEST(JournalState, EveryAttemptWithoutACleanEndIsPendingWhateverCameAfterIt) {
  using K = std::vector<int>;
  constexpr int kBegun = static_cast<int>(PendingAttempt::Kind::kBegun);
  constexpr int kLinesSent = static_cast<int>(PendingAttempt::Kind::kLinesSent);
  constexpr int kCloseAnnounced = static_cast<int>(PendingAttempt::Kind::kCloseAnnounced);
  JournalState s;
  s.Apply(Rec(RecordType::kBegun, "a1", 1));
  EXPECT_EQ(Kinds(s), K{kBegun});
  s.Apply(Rec(RecordType::kPayment, "a1", 1));
  EXPECT_TRUE(s.Pending()[0].payment);
  JournalRecord read = Rec(RecordType::kRead, "a1", 1);
  read.total = 500;
  read.paid = true;
  s.Apply(read);
  EXPECT_EQ(Kinds(s), K{kLinesSent});
  EXPECT_EQ(s.Pending()[0].total, 500u);
  EXPECT_TRUE(s.Pending()[0].paid);
  JournalRecord close = Rec(RecordType::kClose, "a1", 1);
  close.total = 500;
  s.Apply(close);
  EXPECT_EQ(Kinds(s), K{kCloseAnnounced});
  EXPECT_EQ(s.Pending()[0].begun.file, "/f/a1");
  // Another register's attempts, and a later attempt under the same register number (the
  // registers renumbered), leave it pending: only its own outcome ends it.
  s.Apply(Rec(RecordType::kBegun, "b1", 2));
  s.Apply(Rec(RecordType::kBegun, "c1", 1));
  EXPECT_EQ(Kinds(s), (K{kCloseAnnounced, kBegun, kBegun}));
  for (const char* a : {"a1", "b1", "c1"}) {
    JournalRecord done = Rec(RecordType::kOutcome, a, 1);
    done.result = Result::kCompleted;
    s.Apply(done);
  }
  EXPECT_TRUE(s.Pending().empty());
  // A restated begun of an attempt that ended changes nothing.
  s.Apply(Rec(RecordType::kBegun, "c1", 1));
  EXPECT_TRUE(s.Pending().empty());
  // A close announced after the attempt's outcome (its register closing what it left) goes on
  // from there: that outcome no longer says how it ended.
  s.Apply(Rec(RecordType::kBegun, "r1", 3));
  JournalRecord gave_up = Rec(RecordType::kOutcome, "r1", 3);
  gave_up.left_open = true;
  s.Apply(gave_up);
  ASSERT_TRUE(s.Pending().back().outcome);
  JournalRecord again = Rec(RecordType::kClose, "r1", 3);
  again.total = 200;
  s.Apply(again);
  EXPECT_FALSE(s.Pending().back().outcome);
  EXPECT_EQ(s.Pending().back().kind, PendingAttempt::Kind::kCloseAnnounced);
  JournalRecord done = Rec(RecordType::kOutcome, "r1", 3);
  done.result = Result::kCompleted;
  s.Apply(done);
  // An attempt that left a receipt open is pending until its register begins another.
  s.Apply(Rec(RecordType::kBegun, "a2", 1));
  JournalRecord open = Rec(RecordType::kOutcome, "a2", 1);
  open.left_open = true;
  s.Apply(open);
  EXPECT_EQ(Kinds(s), K{kLeftOpen});
  s.Apply(Rec(RecordType::kBegun, "b2", 2));
  EXPECT_EQ(Kinds(s), (K{kLeftOpen, kBegun}));
  s.Apply(Rec(RecordType::kBegun, "a3", 1));
  EXPECT_EQ(Kinds(s), (K{kBegun, kBegun}));
  // Holds live until released by their attempt.
  s.Apply(Rec(RecordType::kHold, "a2", 1));
  s.Apply(Rec(RecordType::kRelease, "other", 1));
  EXPECT_EQ(s.holds().size(), 1u);
  s.Apply(Rec(RecordType::kRelease, "a2", 1));
  EXPECT_TRUE(s.holds().empty());
}

struct WriterRig {
  MemoryJournalDisk disk;
  int64_t now = 1766396194000;
  JournalLimits limits;
  std::unique_ptr<ReceiptJournal> journal;
  void Open() {
    disk.now_ms = [this] { return now; };
    journal = std::make_unique<ReceiptJournal>(disk, "/j", [this] { return ++now; }, limits);
    std::string error;
    ASSERT_TRUE(journal->Load(&error)) << error;
  }
  // The records of every file, but for the notes that close the files' heads.
  std::vector<JournalRecord> All() {
    std::string error;
    std::vector<JournalRecord> out;
    JournalContent content = *ReadJournal(disk, "/j", &error);
    for (JournalRecord& r : content.records) {
      if (!r.restated) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST(JournalWriter, ANewFileIsMadeAndItsFolderSyncedBeforeTheFirstRecordGoesIn) {
  WriterRig w;
  w.Open();
  // The file and its head are made at the start, not on a receipt's way.
  EXPECT_EQ(w.disk.ops, (std::vector<std::string>{"mkdir /j", "create /j/journal-000001.jsonl",
                                                  "sync /j", "append /j/journal-000001.jsonl"}));
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "a1")));
  EXPECT_EQ(w.disk.ops.back(), "append /j/journal-000001.jsonl");
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kOutcome, "a1")));
  EXPECT_EQ(w.All().size(), 2u);
}

// History is kept by time, not by starts: a start writes on in the newest file, unless that one
// ends torn (a torn line stays a file's last) or is past its bound.
TEST(JournalWriter, AStartWritesOnInTheNewestFileUnlessItEndsTornOrIsFull) {
  struct Case {
    const char* what;
    std::function<void(MemoryJournalDisk&)> before_start;
    const char* records_go_to;
  } cases[] = {
      {"a clean end", [](MemoryJournalDisk&) {}, "/j/journal-000001.jsonl"},
      {"a torn last line", [](MemoryJournalDisk& d) { d.files["/j/journal-000001.jsonl"] += "{\"type\":\"beg"; },
       "/j/journal-000002.jsonl"},
      {"past its bound", [](MemoryJournalDisk& d) {
         std::string& f = d.files["/j/journal-000001.jsonl"];
         while (f.size() < 2100) f += EncodeRecord(Rec(RecordType::kNote, "")) + "\n";
       }, "/j/journal-000002.jsonl"},
      {"an empty file a failed head left", [](MemoryJournalDisk& d) { d.files["/j/journal-000002.jsonl"]; },
       "/j/journal-000002.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterRig w;
    w.limits.file_bytes = 2000;
    w.Open();
    ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "held", 2)));
    ASSERT_FALSE(w.journal->Write(Rec(RecordType::kHold, "held", 2)));
    c.before_start(w.disk);
    w.Open();
    ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "next", 1)));
    EXPECT_EQ(w.disk.ops.back(), std::string("append ") + c.records_go_to);
    EXPECT_EQ(w.disk.JournalFiles().back(), c.records_go_to);
    // Whichever file it is, the next start knows all.
    w.Open();
    EXPECT_EQ(w.journal->Holds().count("held"), 1u);
    bool next_pending = false;
    for (const PendingAttempt& p : w.journal->TakePending()) next_pending |= p.begun.attempt == "next";
    EXPECT_TRUE(next_pending);
  }
  // Two starts in the same file never name two attempts alike.
  WriterRig w;
  w.Open();
  const std::string first = w.journal->NewAttempt();
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, first)));
  w.now -= 1000;  // the wall clock set back meanwhile
  w.Open();
  EXPECT_NE(w.journal->NewAttempt(), first);
}

TEST(JournalWriter, RotationKeepsABoundedHistoryAndRestatesWhatMustNotBeLost) {
  WriterRig w;
  w.limits.file_bytes = 2000;
  w.limits.keep_bytes = 8000;
  w.Open();
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "held", 2)));
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kHold, "held", 2)));
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "open", 3)));  // never finished
  for (int k = 0; k < 60; ++k) {
    const std::string a = "r" + std::to_string(k);
    ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, a)));
    JournalRecord done = Rec(RecordType::kOutcome, a);
    done.result = Result::kCompleted;
    ASSERT_FALSE(w.journal->Write(done));
  }
  const std::vector<std::string> files = w.disk.JournalFiles();
  EXPECT_NE(files.front(), "/j/journal-000001.jsonl");
  uint64_t total = 0;
  for (const std::string& f : files) {
    const size_t head = JournalHeadEnd(w.disk.files[f]).value_or(0);
    EXPECT_GT(head, 0u) << f;
    EXPECT_LE(w.disk.files[f].size(), head + 2000) << f;
    total += w.disk.files[f].size();
  }
  // The oldest went while all were more than the bound; the history within it stays.
  EXPECT_LE(total, 8000u);
  EXPECT_GE(files.size(), 2u);
  // After the oldest files went, a new start still knows the hold and the unfinished attempts
  // (neither has an outcome), in the order they were begun.
  w.Open();
  EXPECT_EQ(w.journal->Holds().count("held"), 1u);
  const std::vector<PendingAttempt> pending = w.journal->TakePending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].begun.attempt, "held");
  EXPECT_EQ(pending[1].begun.attempt, "open");
  EXPECT_EQ(pending[1].begun.register_index, 3);
  EXPECT_TRUE(w.journal->TakePending().empty());  // given once
}

TEST(JournalWriter, AFailedAppendNeverLeavesATornLineInsideAFile) {
  for (auto fault : {MemoryJournalDisk::Fault::kRefused, MemoryJournalDisk::Fault::kTorn,
                     MemoryJournalDisk::Fault::kUnsynced}) {
    WriterRig w;
    w.Open();
    ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "a1")));
    w.disk.fail_at = w.disk.appends + 1;
    w.disk.fault = fault;
    // A begun record the disk refused is not kept: that receipt is not begun.
    EXPECT_TRUE(w.journal->Write(Rec(RecordType::kBegun, "a2")));
    JournalRecord out = Rec(RecordType::kOutcome, "a1");
    ASSERT_FALSE(w.journal->Write(out));
    std::string error;
    const JournalContent c = *ReadJournal(w.disk, "/j", &error);
    // Nothing reached the file: it goes on; else the next record starts a new file.
    EXPECT_EQ(w.disk.JournalFiles().size(), fault == MemoryJournalDisk::Fault::kRefused ? 1u : 2u);
    EXPECT_EQ(c.notes.size(), fault == MemoryJournalDisk::Fault::kTorn ? 1u : 0u);
    EXPECT_EQ(c.records.back().type, RecordType::kOutcome);
  }
}

TEST(JournalWriter, OutcomesTheDiskRefusedAreWrittenFirstOnceItTakesThemAgain) {
  WriterRig w;
  w.Open();
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "a1")));
  w.disk.full = true;
  JournalRecord close = Rec(RecordType::kClose, "a1");
  EXPECT_TRUE(w.journal->Write(close));
  EXPECT_TRUE(w.journal->Write(Rec(RecordType::kOutcome, "a1")));
  EXPECT_TRUE(w.journal->Ready());
  EXPECT_TRUE(w.journal->Write(Rec(RecordType::kBegun, "a2")));
  w.disk.full = false;
  EXPECT_FALSE(w.journal->Ready());
  const std::vector<JournalRecord> all = w.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].type, RecordType::kOutcome);  // the close was never written: it was not sent
  EXPECT_EQ(all[2].type, RecordType::kNote);
  EXPECT_EQ(all[2].reason, "writable again");
  EXPECT_FALSE(w.journal->Ready());  // nothing more to say
  EXPECT_EQ(w.All().size(), 3u);
}

TEST(JournalWriter, AFolderRemovedWhileRunningIsMadeAgainWithWhatMustNotBeLost) {
  WriterRig w;
  w.Open();
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "held", 2)));
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kHold, "held", 2)));
  // Someone removes the folder with everything in it, the open file included.
  w.disk.files.clear();
  w.disk.folders.clear();
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kBegun, "next", 1)));
  EXPECT_EQ(w.disk.JournalFiles().size(), 1u);
  w.Open();
  EXPECT_EQ(w.journal->Holds().count("held"), 1u);
  const std::vector<PendingAttempt> pending = w.journal->TakePending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].begun.attempt, "held");
  EXPECT_EQ(pending[1].begun.attempt, "next");
}

TEST(JournalWriter, AnUnreadableFolderIsNotAnEmptyJournal) {
  WriterRig w;
  w.disk.folders.insert("/j");
  w.disk.unreadable = true;
  ReceiptJournal journal(w.disk, "/j", [] { return int64_t{1}; });
  std::string error;
  EXPECT_FALSE(journal.Load(&error));
  EXPECT_EQ(error, "cannot list /j: Permission denied");
  EXPECT_TRUE(journal.Write(Rec(RecordType::kBegun, "a")));
  w.disk.unreadable = false;
  EXPECT_TRUE(journal.Load(&error));
}

TEST(JournalWriter, ReleasesOfTheOperatorReachTheRunningJournal) {
  WriterRig w;
  w.Open();
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kHold, "a1")));
  ASSERT_FALSE(w.journal->Write(Rec(RecordType::kHold, "a2")));
  size_t seen = 0;        // one lane's place in the releases
  size_t other_lane = 0;  // another's
  EXPECT_TRUE(w.journal->PollReleases(&seen).empty());
  JournalRecord rel = Rec(RecordType::kRelease, "a2");
  rel.reason = "operator";
  // A release cut short by a crash is ended before the next one is written.
  w.disk.files["/j/releases.jsonl"] = "{\"type\":\"rel";
  ASSERT_FALSE(AppendRelease(w.disk, "/j", rel));
  EXPECT_EQ(w.journal->PollReleases(&seen), std::vector<std::string>{"a2"});
  EXPECT_TRUE(w.journal->PollReleases(&seen).empty());
  // Every reader gets every release: the hold may be another lane's.
  EXPECT_EQ(w.journal->PollReleases(&other_lane), std::vector<std::string>{"a2"});
  EXPECT_EQ(w.journal->Holds().count("a2"), 0u);
  w.Open();
  EXPECT_EQ(w.journal->Holds().size(), 1u);
  EXPECT_EQ(w.journal->TakeNotes().size(), 1u);  // the damaged line, once
}

}  // namespace
}  // namespace kestovar
