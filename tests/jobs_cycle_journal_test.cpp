// The polling cycle with the receipt journal, in virtual time against the register model: the
// records come before their steps, a crash at any instant (a frame just written, any write of
// the journal) is recovered at the next start without a receipt lost or registered twice, holds
// outlive a restart, and a journal that cannot be written begins no receipt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "jobs/cycle.h"
#include "journal/json_line.h"
#include "journal/reader.h"
#include "journal/sha256.h"
#include "journal/summary.h"
#include "link/frame.h"
#include "memory_journal_disk.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

const std::string kClose = "AA55012D020120";
const std::string kText = "AA55012E";  // a text line request, before its data

// The system's files, with deletes refused while told to, and a writer that appends to the
// receipt file right before the delete after its close.
class RefusingFiles : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  std::optional<std::string> Delete(const std::string& path) override {
    if (refuse_delete) return std::string("Permission denied");
    return FileSystemWrapper::Delete(path);
  }
  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override {
    if (refuse_delete) return {DeleteOutcome::kFailed, "Permission denied"};
    if (append_before_delete) std::ofstream(path, std::ios::binary | std::ios::app) << ":appended\n";
    return FileSystemWrapper::DeleteIfSame(path, expected);
  }
  // While `away`, the folder is out of reach (a share that went): nothing can be listed, looked
  // at or read.
  FolderListing ListFolder(const std::string& dir) override {
    if (away) return {{}, std::string("No such device")};
    return FileSystemWrapper::ListFolder(dir);
  }
  std::optional<FileStamp> Stamp(const std::string& path) override {
    if (away) return std::nullopt;
    return FileSystemWrapper::Stamp(path);
  }
  std::unique_ptr<FileReader> OpenRead(const std::string& path) override {
    if (away || unreadable) return nullptr;
    std::unique_ptr<FileReader> in = FileSystemWrapper::OpenRead(path);
    if (in != nullptr && after_open) std::exchange(after_open, nullptr)();
    return in;
  }
  BusyTest TestBusy(const std::string& path, bool* lease_refused) override {
    if (busy_for > 0) {
      --busy_for;
      return BusyTest::kBusy;
    }
    return FileSystemWrapper::TestBusy(path, lease_refused);
  }
  int busy_for = 0;  // the next this many busy tests find the file held by another program
  std::function<void()> after_open;  // once, right after the next file is opened for reading
  bool refuse_delete = false;
  bool append_before_delete = false;
  bool away = false;
  bool unreadable = false;  // files can be looked at but not read
};

// The model's lines, with the n-th open (counted from `armed`) refused as a port another program
// holds.
class FlakyPorts : public SerialPorts {
 public:
  explicit FlakyPorts(SerialPorts& inner) : inner_(inner) {}
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override {
    if (fail_open_at > 0 && ++opens == fail_open_at) throw SerialError("COM1: cannot open: Device or resource busy");
    return inner_.Open(port_spec);
  }
  int fail_open_at = 0;
  int opens = 0;

 private:
  SerialPorts& inner_;
};

// One register on a model that outlives the driver's runs; each run is a new start with a new
// state, journal and cycle over the same journal disk and receipt folder.
class JournalRig {
 public:
  explicit JournalRig(const ModelVariant& variant = {})
      : model(1, TestIdentity(0x10), variant), root_(fs::temp_directory_path() / ("kestovar-journal-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_))) {
    fs::create_directories(root_ / "ka1");
    clock.SetStop(stop.get());
    ports.Attach(1, model);
    disk.on_append = [this] { appended_at.push_back(ports.sent().size()); };
    disk.now_ms = [this] { return wall; };
    Start();
  }
  ~JournalRig() { fs::remove_all(root_); }

  struct Run {
    State state;
    std::unique_ptr<ReceiptJournal> journal;
    std::unique_ptr<ReceiptLedger> ledger;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<PollingCycle> cycle;
  };

  // A new start of the driver.
  void Start() {
    run.reset();  // the old process goes first: its claims with it
    run = std::make_unique<Run>();
    State& st = run->state;
    st.RegisterCount = 1;
    st.CurrentIndex = 1;
    KAP& r = st.Registers[1];
    r.KANo = 1;
    r.ComNo = 1;
    r.Path = (root_ / "ka1").string() + "/";
    r.Raz = "bon";
    r.Artik = true;
    r.Dalas = true;
    r.EndDelay = 0;
    r.StartTime = clock.NowMs() - 100000;
    r.Ident = IdentityReplyHex(model);
    r.Results = results;
    run->journal = std::make_unique<ReceiptJournal>(disk, "/j", [this] { return ++wall; });
    run->ctx = std::make_unique<Context>(Context{st, clock, flaky, files, beeper, *stop, trace});
    run->ledger = std::make_unique<ReceiptLedger>(files, run->journal.get(), st.Numbers());
    run->cycle = std::make_unique<PollingCycle>(*run->ctx, reporter, run->ledger.get());
    run->cycle->AnswerInto(&answers);
  }
  // A cycle; false when a simulated crash ended the run.
  bool Cycle() {
    try {
      run->cycle->Timer1Timer();
      return true;
    } catch (const SimulatedCrash&) {
      return false;
    }
  }
  // Cycles until the folder is empty or `n` ran; whether it emptied.
  bool Drain(int n = 4) {
    for (int k = 0; k < n && !fs::is_empty(root_ / "ka1"); ++k) Cycle();
    return fs::is_empty(root_ / "ka1");
  }
  std::string Put(const std::string& name, const std::string& content) {
    const std::string path = (root_ / "ka1" / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  bool Exists(const std::string& name) { return fs::exists(root_ / "ka1" / name); }
  // The records of every file, but for the notes that close the files' heads.
  std::vector<JournalRecord> Records() {
    std::string error;
    std::vector<JournalRecord> out;
    JournalContent content = *ReadJournal(disk, "/j", &error);
    for (JournalRecord& r : content.records) {
      if (!r.restated) out.push_back(std::move(r));
    }
    return out;
  }
  // Closed receipts with a total: what the shop's customers paid.
  std::vector<TapeReceipt> Paid() const {
    std::vector<TapeReceipt> out;
    for (const TapeReceipt& r : model.tape()) {
      if (!r.copy && r.total != 0) out.push_back(r);
    }
    return out;
  }
  int TextsOnTape(const std::string& text) const {
    int n = 0;
    for (const TapeReceipt& r : model.tape()) {
      for (const TapeEntry& e : r.entries) n += e.kind == EntryKind::kText && e.text.find(text) != std::string::npos;
    }
    return n;
  }
  // What `kestovar --release` appends for the journal's one hold.
  std::optional<std::string> ReleaseByOperator(const std::string& path) {
    JournalRecord r;
    r.type = RecordType::kRelease;
    r.time_ms = 1;
    r.attempt = run->journal->Holds().begin()->first;
    r.file = path;
    r.reason = "operator";
    return AppendRelease(disk, "/j", r);
  }
  bool CyclesSendNothing() {
    const size_t before = ports.sent().size();
    Cycle();
    return ports.sent().size() == before;
  }

  static inline int serial_ = 0;
  RegisterModel model;
  fs::path root_;
  VirtualClock clock;
  ModelPorts ports{clock};
  FlakyPorts flaky{ports};
  std::unique_ptr<FileSystem> real_files = NewSystemFileSystem();
  RefusingFiles files{*real_files};
  CountingBeeper beeper;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  MemoryJournalDisk disk;
  int64_t wall = 1766396194000;
  FrameTrace* trace = nullptr;
  std::vector<std::string> lines;
  std::vector<std::string> notices;  // the healthy driver's lines, apart
  ErrorReporter reporter{[this](const std::string& l, LineKind kind) {
    (kind == LineKind::kError || kind == LineKind::kReason ? lines : notices).push_back(l);
  }};
  std::vector<size_t> appended_at;  // frames sent when each append came
  std::string results;  // the register's Results at the next Start; empty: none
  ResultFiles answers{reporter};
  std::unique_ptr<Run> run;
};

// Every rule that decides a file's fate runs on every variation registers differ in.
class JobsCycleJournalVariant : public ::testing::TestWithParam<ModelVariant> {};
INSTANTIATE_TEST_SUITE_P(EveryVariant, JobsCycleJournalVariant, ::testing::ValuesIn(AllVariants()), VariantName());

// 3.00 + 2.00 and a text line first.
std::string Receipt() {
  return ":crash\n" + reliability::SaleLine("MILK        ", 300, 1000) + "\n" +
         reliability::SaleLine("TEA         ", 200, 1000) + "\n";
}

TEST(JobsCycleJournal, EachRecordIsOnTheDiskBeforeTheStepItAnnounces) {
  JournalRig rig;
  const std::string path = rig.Put("r.bon", Receipt());
  ASSERT_TRUE(rig.Cycle());
  EXPECT_FALSE(rig.Exists("r.bon"));
  const std::vector<JournalRecord> rs = rig.Records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].type, RecordType::kBegun);
  EXPECT_EQ(fs::path(rs[0].file), fs::path(path));  // Windows writes either separator
  EXPECT_EQ(rs[0].port, "COM1");
  EXPECT_EQ(rs[0].register_index, 1);
  EXPECT_EQ(rs[0].size, Receipt().size());
  const std::optional<FileStamp> stamp = rig.real_files->Stamp(path);
  EXPECT_FALSE(stamp) << "deleted";
  EXPECT_NE(rs[0].inode, 0u);
  EXPECT_NE(rs[0].mtime_ns, 0);
  EXPECT_EQ(rs[0].sha256, Sha256Hex(Receipt()));
  EXPECT_EQ(rs[0].ident, rig.run->state.Registers[1].Ident);
  EXPECT_EQ(rs[1].type, RecordType::kClose);
  EXPECT_EQ(rs[1].total, 500u);
  EXPECT_EQ(rs[2].type, RecordType::kOutcome);
  EXPECT_EQ(rs[2].result, Result::kCompleted);
  EXPECT_FALSE(rs[2].left_open);
  for (const JournalRecord& r : rs) EXPECT_EQ(r.attempt, rs[0].attempt);
  // The frame after the begun record is the first line's; the one after the close record is
  // the close.
  const auto sent = rig.ports.sent();
  ASSERT_EQ(rig.appended_at.size(), 4u);
  EXPECT_EQ(rig.appended_at[0], 0u) << "the file's head is written at the start, before any frame";
  EXPECT_EQ(sent[rig.appended_at[1]].hex.rfind(kText, 0), 0u);
  EXPECT_EQ(sent[rig.appended_at[2]].hex.rfind(kClose, 0), 0u);
  EXPECT_EQ(rig.appended_at[2] + 1, rig.appended_at[3] - 0) << "the outcome follows the close's verdict";
}

// An attempt has one duration, from its identity probe to the delete or the give-up: the
// driver's line and the journal's outcome give the same figure, with its lines and exchanges.
TEST(JobsCycleJournal, OneDurationFromTheIdentityProbeToTheDeleteOrTheGiveUp) {
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "registered" : "given up");
    JournalRig rig;
    std::vector<int64_t> append_ms;  // the virtual clock at each append
    rig.disk.on_append = [&] { append_ms.push_back(rig.clock.NowMs()); };
    // A busy file first costs waits that are no part of the attempt.
    rig.files.busy_for = 2;
    if (!completes) {
      // The sum never matches: given up after the reconciliation's queries.
      rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Do(Fault::SumOffset(100)));
    }
    rig.Put("r.bon", Receipt());
    ASSERT_TRUE(rig.Cycle());
    const std::vector<JournalRecord> rs = rig.Records();
    ASSERT_EQ(rs.size(), completes ? 3u : 2u);
    const JournalRecord& outcome = rs.back();
    ASSERT_EQ(outcome.type, RecordType::kOutcome);
    const auto sent = rig.ports.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].hex.substr(0, 8), "AA550110") << "the identity probe comes first";
    EXPECT_GE(sent[0].at_ms, 1000) << "after the busy waits";
    ASSERT_TRUE(outcome.duration_ms);
    EXPECT_EQ(*outcome.duration_ms, append_ms.back() - sent[0].at_ms);
    EXPECT_EQ(outcome.lines, 3u);
    EXPECT_EQ(outcome.exchanges, sent.size());
    if (completes) {
      ASSERT_EQ(rig.notices.size(), 1u);
      EXPECT_NE(rig.notices[0].find("registered: total 5.00, 3 lines, " + std::to_string(sent.size()) +
                                    " exchanges, " + FormatDuration(*outcome.duration_ms)),
                std::string::npos)
          << rig.notices[0];
    }
  }
}

// The file replaced right after it was opened, before the begun record is written: the record
// names the file whose lines went to the register, and the new file is a receipt of its own.
TEST_P(JobsCycleJournalVariant, TheBegunRecordNamesTheFileThatWasRead) {
  JournalRig rig(GetParam());
  const std::string path = rig.Put("r.bon", Receipt());
  const std::string other = ":crash\n" + reliability::SaleLine("COFFEE      ", 400, 1000) + "\n" +
                            reliability::SaleLine("TEA         ", 300, 1000) + "\n";  // 7.00
  ASSERT_EQ(other.size(), Receipt().size());
  const std::optional<FileStamp> first = rig.real_files->Stamp(path);
  ASSERT_TRUE(first);
  bool replaced = false;
  rig.files.after_open = [&] { replaced = ReplaceSameSizeSameTime(path, other); };
  ASSERT_TRUE(rig.Cycle());
#ifdef _WIN32
  if (!replaced) {  // the reader shares no delete: nothing takes the name while it is open
    ASSERT_EQ(rig.Paid().size(), 1u);
    EXPECT_EQ(rig.Paid()[0].total, 500u);
    return;
  }
#endif
  ASSERT_TRUE(replaced);
  // The same cycle registers the file that took the name, after the one that was read.
  ASSERT_EQ(rig.Paid().size(), 2u);
  EXPECT_EQ(rig.Paid()[0].total, 500u) << "the lines of the file opened first";
  EXPECT_EQ(rig.Paid()[1].total, 700u);
  EXPECT_FALSE(rig.Exists("r.bon"));
  std::vector<JournalRecord> begun;
  for (const JournalRecord& r : rig.Records()) {
    if (r.type == RecordType::kBegun) begun.push_back(r);
  }
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(begun[0].inode, first->inode);
  EXPECT_EQ(begun[0].device, first->device);
  EXPECT_EQ(begun[0].ctime_ns, first->ctime_ns);
  EXPECT_EQ(begun[0].sha256, Sha256Hex(Receipt()));
  EXPECT_NE(begun[1].inode, first->inode);
  EXPECT_EQ(begun[1].sha256, Sha256Hex(other));
}

struct KillCase {
  const char* what;
  std::function<void(RegisterModel&)> fault;  // on the close
  std::string receipt;
  size_t paid;       // receipts with a total on the tape in the end
  bool held;         // held back after the restart, until released
};

TEST_P(JobsCycleJournalVariant, KilledTheInstantAfterTheCloseWasWrittenAndStartedAgain) {
  const KillCase cases[] = {
      {"the register closed it", [](RegisterModel&) {}, Receipt(), 1, false},
      {"the close's reply was lost",
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::DropReply())); },
       Receipt(), 1, false},
      {"the close never reached the register",
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::Silent())); },
       Receipt(), 1, false},
      // A total of 0: the register's sum cannot tell, so the file waits for the operator.
      {"a receipt of text only", [](RegisterModel&) {}, ":only text\n", 0, true},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    JournalRig rig(GetParam());
    CrashAfter crash([](std::string_view hex) { return hex.rfind(kClose, 0) == 0; });
    rig.trace = &crash;
    rig.Start();
    c.fault(rig.model);
    const std::string path = rig.Put("r.bon", c.receipt);
    EXPECT_FALSE(rig.Cycle()) << "the run ended at the close";
    EXPECT_TRUE(rig.Exists("r.bon"));

    rig.Start();
    rig.Drain();
    EXPECT_EQ(rig.Paid().size(), c.paid);
    if (c.paid == 1) {
      EXPECT_EQ(rig.Paid()[0].total, 500u);
    }
    EXPECT_EQ(rig.Exists("r.bon"), c.held);
    EXPECT_TRUE(rig.CyclesSendNothing());
    const std::vector<JournalRecord> rs = rig.Records();
    ASSERT_FALSE(rs.empty());
    // The journal says how the killed attempt ended.
    const std::string first = rs[0].attempt;
    bool told = false;
    for (const JournalRecord& r : rs) told |= r.type == RecordType::kOutcome && r.attempt == first;
    EXPECT_TRUE(told);
    if (c.held) {
      // Still held after another start; a release lets it be registered again.
      rig.Start();
      EXPECT_TRUE(rig.CyclesSendNothing());
      ASSERT_EQ(rig.run->journal->Holds().size(), 1u);
      ASSERT_FALSE(rig.ReleaseByOperator(path));
      EXPECT_TRUE(rig.Drain());
      EXPECT_EQ(rig.TextsOnTape("only text"), 2) << "released by the operator, who read the tape";
    }
  }
}

// Killed at the close, before the sales application's answer was written: the next start settles
// the receipt and writes the answer, the journal's attempt named in it.
TEST_P(JobsCycleJournalVariant, AnAnswerTheKillCutOffIsWrittenWhenTheReceiptIsSettled) {
  struct Case {
    const char* what;
    std::function<void(RegisterModel&)> fault;
    std::string receipt;
    std::string outcome;  // the answer after the restart
    bool first_attempt;   // the killed attempt is the one answered (else a new one registered it)
  } cases[] = {
      {"the register closed it", [](RegisterModel&) {}, Receipt(), "registered", true},
      {"the close never reached the register",
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::Silent())); },
       Receipt(), "registered", false},
      {"a receipt of text only: held for the operator", [](RegisterModel&) {}, ":only text\n", "held", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JournalRig rig(GetParam());
    rig.results = (rig.root_ / "answers").string() + "/";
    fs::create_directory(rig.results);
    CrashAfter crash([](std::string_view hex) { return hex.rfind(kClose, 0) == 0; });
    rig.trace = &crash;
    rig.Start();
    c.fault(rig.model);
    rig.Put("r.bon", c.receipt);
    EXPECT_FALSE(rig.Cycle()) << "the run ended at the close";
    EXPECT_FALSE(fs::exists(rig.results + "r.bon.json")) << "no answer yet";

    rig.Start();
    rig.Drain();
    std::ifstream in(rig.results + "r.bon.json");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const std::optional<JsonObject> answer = ParseJsonLine(line);
    ASSERT_TRUE(answer) << line;
    ASSERT_NE(answer->String("outcome"), nullptr);
    EXPECT_EQ(*answer->String("outcome"), c.outcome) << line;
    const std::string killed = rig.Records()[0].attempt;
    ASSERT_NE(answer->String("attempt"), nullptr) << line;
    EXPECT_EQ(*answer->String("attempt") == killed, c.first_attempt) << line;
    if (c.outcome == "registered") {
      EXPECT_EQ(answer->Integer("total"), 500) << line;
    }
  }
}

// Killed as the close's record reached the disk, before the close was sent: the next start finds
// the whole receipt still open and cancels it. The journal must say so before the cancel: the sum
// the cancel leaves is 0, which a later start would take for the close taking effect. With the
// journal full at that moment nothing is cancelled; killed again, the file is registered once.
TEST_P(JobsCycleJournalVariant, ACloseThatNeverWentOutIsJudgedOnTheDiskBeforeItsReceiptIsCancelled) {
  JournalRig rig(GetParam());
  rig.Put("r.bon", Receipt());
  rig.disk.fail_at = 3;  // the file's head, the begun record, then the close's
  rig.disk.fault = MemoryJournalDisk::Fault::kUnsynced;
  rig.disk.crash = true;
  EXPECT_FALSE(rig.Cycle());
  ASSERT_EQ(rig.model.open_sum(), 500u);
  ASSERT_TRUE(rig.model.tape().empty());
  rig.disk.fail_at = 0;
  rig.Start();
  rig.disk.full = true;
  rig.Cycle();
  EXPECT_EQ(rig.model.open_sum(), 500u) << "nothing is cleared before the judgement is on the disk";
  rig.Start();  // killed: what the full disk kept is lost
  rig.disk.full = false;
  EXPECT_TRUE(rig.Drain());
  ASSERT_EQ(rig.Paid().size(), 1u) << "registered once, never taken for registered and deleted";
  EXPECT_EQ(rig.Paid()[0].total, 500u);
}

// The sum that judges an announced close cannot be read at the first attempt after the start (no
// answer, or the port is taken): the close is judged at a later attempt, never taken as given
// up. A file that cannot be read is still known by its identity: the close that took effect
// deletes it at once.
TEST_P(JobsCycleJournalVariant, AnAnnouncedCloseTheSumCannotJudgeYetWaits) {
  for (const int why : {0, 1, 2}) {
    const bool port_error = why == 1;
    SCOPED_TRACE(why == 0 ? "no answer to the sum" : why == 1 ? "the port is taken" : "the file cannot be read");
    JournalRig rig(GetParam());
    CrashAfter crash([](std::string_view hex) { return hex.rfind(kClose, 0) == 0; });
    rig.trace = &crash;
    rig.Start();
    rig.Put("r.bon", Receipt());
    EXPECT_FALSE(rig.Cycle());
    rig.Start();
    if (why == 2) {
      rig.files.unreadable = true;
    } else if (port_error) {
      rig.flaky.opens = 0;
      rig.flaky.fail_open_at = 2;  // the probe, then the sum that judges the close
    } else {
      rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Times(10).Do(Fault::Silent()));  // every attempt of one query
    }
    rig.Cycle();
    rig.files.unreadable = false;
    EXPECT_EQ(rig.Exists("r.bon"), why != 2);
    rig.Start();  // and once more: the journal still knows the close was announced
    EXPECT_TRUE(rig.Drain());
    EXPECT_EQ(rig.Paid().size(), 1u) << "registered once";
  }
}

TEST_P(JobsCycleJournalVariant, KilledAfterTheFirstTextLineTheTextReachesNoLaterReceipt) {
  JournalRig rig(GetParam());
  CrashAfter crash([](std::string_view hex) { return hex.rfind(kText, 0) == 0; });
  rig.trace = &crash;
  rig.Start();
  rig.Put("r.bon", Receipt());
  EXPECT_FALSE(rig.Cycle());
  rig.Start();
  EXPECT_TRUE(rig.Drain());
  const std::vector<TapeReceipt> paid = rig.Paid();
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].total, 500u);
  int texts = 0;
  for (const TapeEntry& e : paid[0].entries) texts += e.kind == EntryKind::kText;
  EXPECT_EQ(texts, 1) << "the killed attempt's text was closed off on its own";
}

TEST_P(JobsCycleJournalVariant, FilesHeldBackUntilRestartStayHeldUntilReleasedOrChanged) {
  struct Case {
    const char* what;
    std::function<void(JournalRig&)> arrange;
    bool on_register;  // its receipt is known to be on the register: never released
  } cases[] = {
      {"close outcome unknown",
       [](JournalRig& rig) {
         rig.model.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::DropReply()));
         rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(10).Do(Fault::Silent()));
       },
       false},
      {"registered but not deleted", [](JournalRig& rig) { rig.files.refuse_delete = true; }, true},
      {"changed while it was registered", [](JournalRig& rig) { rig.files.append_before_delete = true; }, true},
  };
  enum class End { kReleased, kChangedInTheRun, kChangedAfterRestarts };
  for (const Case& c : cases) {
    for (const End end : {End::kReleased, End::kChangedInTheRun, End::kChangedAfterRestarts}) {
      if (end == End::kReleased && c.on_register) continue;  // --release refuses it
      SCOPED_TRACE(std::string(c.what) + (end == End::kReleased          ? ", released"
                                          : end == End::kChangedInTheRun ? ", changed in the same run"
                                                                         : ", changed after restarts"));
      JournalRig rig(GetParam());
      const std::string path = rig.Put("r.bon", Receipt());
      c.arrange(rig);
      rig.Cycle();
      rig.files.refuse_delete = false;
      rig.files.append_before_delete = false;
      ASSERT_TRUE(rig.Exists("r.bon")) << ::testing::PrintToString(rig.lines);
      ASSERT_EQ(rig.run->journal->Holds().size(), 1u);
      EXPECT_EQ(rig.run->journal->Holds().begin()->second.registered, c.on_register);
      const size_t paid = rig.Paid().size();
      EXPECT_TRUE(rig.CyclesSendNothing());
      if (end != End::kChangedInTheRun) {
        rig.Start();
        EXPECT_TRUE(rig.CyclesSendNothing()) << "still held after a restart";
        rig.Start();
        EXPECT_TRUE(rig.CyclesSendNothing());
      }
      if (end == End::kReleased) {
        ASSERT_FALSE(rig.ReleaseByOperator(path));
      } else {
        // A content change ends the hold, in the run that made it as after a restart.
        rig.Put("r.bon", Receipt() + ":changed\n");
      }
      EXPECT_TRUE(rig.Drain());
      EXPECT_EQ(rig.Paid().size(), paid + 1);
      rig.Start();
      EXPECT_TRUE(rig.run->journal->Holds().empty() || !rig.Exists("r.bon"));
    }
  }
}

// A hold is the file's, not a spelling's nor a register number's: after a restart with the
// folder's Path written another way, or the register renumbered, the file stays held.
TEST_P(JobsCycleJournalVariant, AHoldAppliesHoweverThePathSpellsItsFolderAndWhateverTheRegistersNumber) {
  JournalRig rig(GetParam());
  rig.Put("r.bon", Receipt());
  rig.model.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::DropReply()));
  rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(10).Do(Fault::Silent()));
  rig.Cycle();
  ASSERT_EQ(rig.run->journal->Holds().size(), 1u);
  const std::string folder = rig.run->state.Registers[1].Path;  // ".../ka1/"
  std::vector<std::string> spellings = {folder + "./", folder + "../ka1/"};
#ifndef _WIN32
  fs::create_directory_symlink(rig.root_ / "ka1", rig.root_ / "link");
  spellings.push_back((rig.root_ / "link").string() + "/");
#endif
  for (const std::string& path : spellings) {
    for (const int number : {1, 4}) {
      SCOPED_TRACE(path + " as KA" + std::to_string(number));
      rig.Start();
      rig.run->state.Registers[1].Path = path;
      rig.run->state.Registers[1].Number = static_cast<uint8_t>(number);
      rig.run->ledger->SetRegisters(rig.run->state.Numbers());
      EXPECT_TRUE(rig.CyclesSendNothing());
      EXPECT_EQ(rig.Paid().size(), 1u);
    }
  }
}

// A hold taken up at a start while its folder is out of reach (a share mounted later) is still
// known by its file once the folder is back: a new receipt renamed over the held name is a
// receipt of its own and is registered. Also for a hold an older run wrote, which keeps no
// identity, only the content's digest.
TEST_P(JobsCycleJournalVariant, AHoldLoadedWithItsFolderAwayLetsANewReceiptUnderItsNameBeRegistered) {
  for (const bool older_record : {false, true}) {
    SCOPED_TRACE(older_record ? "a hold record of an older run" : "a hold record with the file's identity");
    JournalRig rig(GetParam());
    const std::string path = rig.Put("r.bon", Receipt());
    rig.model.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::DropReply()));
    rig.model.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(10).Do(Fault::Silent()));
    rig.Cycle();
    ASSERT_EQ(rig.run->journal->Holds().size(), 1u);
    const size_t paid = rig.Paid().size();
    if (older_record) {
      // What an older run wrote: the hold without the file's identity.
      for (auto& [name, text] : rig.disk.files) {
        std::string rewritten;
        size_t from = 0;
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
          std::optional<JournalRecord> r = DecodeRecord(std::string_view(text).substr(from, nl - from));
          if (r && r->type == RecordType::kHold) {
            SetStamp(&*r, FileStamp{});
            rewritten += EncodeRecord(*r) + "\n";
          } else {
            rewritten += text.substr(from, nl + 1 - from);
          }
        }
        text = rewritten;
      }
    }
    rig.files.away = true;
    rig.Start();
    EXPECT_TRUE(rig.CyclesSendNothing());
    rig.files.away = false;
    EXPECT_TRUE(rig.CyclesSendNothing()) << "the same file is still held";
    ASSERT_TRUE(ReplaceSameSizeSameTime(path, ":crash\n" + reliability::SaleLine("COFFEE      ", 400, 1000) + "\n" +
                                                  reliability::SaleLine("TEA         ", 300, 1000) + "\n"));
    EXPECT_TRUE(rig.Drain());
    ASSERT_EQ(rig.Paid().size(), paid + 1);
    EXPECT_EQ(rig.Paid().back().total, 700u);
  }
}

TEST_P(JobsCycleJournalVariant, AJournalThatCannotBeWrittenBeginsNoReceiptUntilItCan) {
  JournalRig rig(GetParam());
  rig.Put("r.bon", Receipt());
  rig.disk.full = true;
  for (int k = 0; k < 3; ++k) rig.Cycle();
  EXPECT_TRUE(rig.model.tape().empty());
  EXPECT_EQ(rig.model.open_sum(), 0u);
  EXPECT_TRUE(rig.Exists("r.bon"));
  ASSERT_EQ(rig.lines.size(), 1u) << "one message";
  EXPECT_NE(rig.lines[0].find("journal /j: cannot write /j/journal-000001.jsonl: No space left on device; "
                              "no receipt is begun until it can be written"),
            std::string::npos)
      << rig.lines[0];
  // Polling went on; once the disk takes records again the file is registered.
  rig.disk.full = false;
  EXPECT_TRUE(rig.Drain());
  EXPECT_EQ(rig.Paid().size(), 1u);
}

TEST_P(JobsCycleJournalVariant, AJournalFullAtTheCloseSendsNoClose) {
  JournalRig rig(GetParam());
  rig.Put("r.bon", Receipt());
  rig.disk.fail_at = 3;  // the close record, after the file's head and the begun record
  rig.Cycle();
  EXPECT_TRUE(rig.model.tape().empty()) << "never a close without its record";
  EXPECT_EQ(rig.model.open_sum(), 500u);
  EXPECT_TRUE(rig.Drain());
  ASSERT_EQ(rig.Paid().size(), 1u);
  EXPECT_EQ(rig.Paid()[0].total, 500u);
}

// A fault at every write of the journal in turn, each way a write can fail, with the run ended
// there or going on; then a start: every receipt registered once, with its own total.
TEST_P(JobsCycleJournalVariant, AFaultAtEveryWriteOfTheJournalIsRecovered) {
  // A clean run of two receipts counts the writes.
  int writes = 0;
  {
    JournalRig rig(GetParam());
    rig.Put("a.bon", Receipt());
    rig.Put("b.bon", ":b\n" + reliability::SaleLine("BREAD       ", 150, 2000) + "\n");
    ASSERT_TRUE(rig.Drain());
    writes = rig.disk.appends;
    ASSERT_GE(writes, 6);
  }
  for (int at = 1; at <= writes + 1; ++at) {
    for (auto fault : {MemoryJournalDisk::Fault::kRefused, MemoryJournalDisk::Fault::kTorn,
                       MemoryJournalDisk::Fault::kUnsynced}) {
      for (const bool crash : {true, false}) {
        SCOPED_TRACE("write " + std::to_string(at) + " fault " + std::to_string(static_cast<int>(fault)) +
                     (crash ? " crash" : " goes on"));
        JournalRig rig(GetParam());
        rig.Put("a.bon", Receipt());
        rig.Put("b.bon", ":b\n" + reliability::SaleLine("BREAD       ", 150, 2000) + "\n");
        rig.disk.fail_at = at;
        rig.disk.fault = fault;
        rig.disk.crash = crash;
        rig.Drain(3);
        rig.disk.fail_at = 0;
        rig.Start();
        EXPECT_TRUE(rig.Drain());
        rig.Start();
        EXPECT_TRUE(rig.CyclesSendNothing());
        const std::vector<TapeReceipt> paid = rig.Paid();
        ASSERT_EQ(paid.size(), 2u);
        std::vector<uint64_t> totals{paid[0].total, paid[1].total};
        std::sort(totals.begin(), totals.end());
        EXPECT_EQ(totals, (std::vector<uint64_t>{300, 500}));
        EXPECT_EQ(rig.TextsOnTape("crash") <= 2, true);
        for (const TapeReceipt& r : paid) {
          int texts = 0;
          for (const TapeEntry& e : r.entries) texts += e.kind == EntryKind::kText;
          EXPECT_EQ(texts, 1);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestovar
