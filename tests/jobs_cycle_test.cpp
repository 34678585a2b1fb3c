// The polling cycle in virtual time against register models, over real files in a temp folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/driver_lines.h"
#include "app/status.h"
#include "config/errors.h"
#include "jobs/cycle.h"
#include "link/frame.h"
#include "model_rig.h"
#include "ops/amounts.h"
#include "ops/codes.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = "AA55011000";
const std::string kSum = "AA55012C00";
const std::string kClose = "AA55012D020120";
const std::string kSale = "1001BREAD       0000015000002000201051";  // 3.00
const std::string kSaleArticle =
    "AA550146230001000000960000" "07D0" "0102" "00000000" "425245414420202020202020" "01051000000000";
const std::string kSaleKeys = "AA55012D0504321A310F";

// The tests that decide a file's fate (completed, given up, held back) run against every way a
// register may answer where the protocol leaves it open.
class JobsCycleFate : public ::testing::TestWithParam<ModelVariant> {};

INSTANTIATE_TEST_SUITE_P(EveryVariant, JobsCycleFate, ::testing::ValuesIn(AllVariants()), VariantName());

TEST(JobsCycle, EmptyFolderIsSearchedOnceWhereverThePassBegins) {
  for (uint8_t start : {1, 2}) {
    CycleRig rig;
    rig.state.CurrentIndex = start;
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    // One receipt search and one set-aside search.
    EXPECT_EQ(rig.files.listed, (std::vector<std::string>{rig.reg().Path, rig.reg().Path}));
    EXPECT_TRUE(rig.ports.sent().empty());
    EXPECT_EQ(rig.state.CurrentIndex, 2);
  }
}

TEST(JobsCycle, PassOrderWithThreeRegistersStartingAtTheSecond) {
  CycleRig rig(3);
  rig.state.CurrentIndex = 2;
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  std::vector<std::string> receipt_searches;
  for (size_t k = 0; k < rig.files.listed.size(); k += 2) receipt_searches.push_back(rig.files.listed[k]);
  EXPECT_EQ(receipt_searches, (std::vector<std::string>{rig.reg(2).Path, rig.reg(3).Path, rig.reg(1).Path,
                                                        rig.reg(2).Path, rig.reg(3).Path}));
  EXPECT_EQ(rig.state.CurrentIndex, 4);
}

TEST_P(JobsCycleFate, ACompletedReceipt) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r1.bon", ":Shop\r\n" + kSale + "\r\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r1.bon"));
  const std::string text = "AA55012E24" + HexOfText(":Shop" + std::string(31, ' '));
  EXPECT_EQ(rig.SentText(), (std::vector<std::string>{kProbe, kSum, text, kSaleArticle, kSaleKeys, kSum, kClose}));
  ASSERT_EQ(rig.model().tape().size(), 1u);
  EXPECT_EQ(rig.model().tape()[0].total, 300u);
  EXPECT_TRUE(rig.errors.empty());
  EXPECT_EQ(rig.state.ArticleNumber, 0);
}

TEST_P(JobsCycleFate, TwoFilesOfOneFolderAndTwoRegisters) {
  CycleRig rig(2, GetParam());
  rig.Put(1, "a.bon", kSale + "\n");
  rig.Put(1, "b.bon", kSale + "\n" + kSale + "\n");
  rig.Put(2, "c.bon", kSale + "\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "a.bon"));
  EXPECT_FALSE(rig.Exists(1, "b.bon"));
  EXPECT_FALSE(rig.Exists(2, "c.bon"));
  ASSERT_EQ(rig.model(1).tape().size(), 2u);
  ASSERT_EQ(rig.model(2).tape().size(), 1u);
  EXPECT_EQ(rig.model(1).tape()[0].total + rig.model(1).tape()[1].total, 900u);
}

TEST_P(JobsCycleFate, SumModeReceipt) {
  CycleRig rig(1, GetParam());
  rig.reg().Artik = false;
  rig.Put(1, "s.bon", kSale + "\n" + kSale + "\n#-%10\n#-50\n");  // 600, -60, -50
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "s.bon"));
  EXPECT_EQ(rig.SentText(), (std::vector<std::string>{kProbe, kSum, "AA55012D0605341E393001", kSum, kClose}));
  ASSERT_EQ(rig.model().tape().size(), 1u);
  EXPECT_EQ(rig.model().tape()[0].total, 490u);
}

struct GiveUpCase {
  const char* what;
  std::function<void(CycleRig&)> arrange;
  std::vector<std::string> sent;  // every request of the attempt
  std::string reported;           // a piece of the one error line
  bool repeats = false;           // the next attempt fails the same way (nothing was left open)
};

TEST_P(JobsCycleFate, EachGivenUpStepLeavesTheFile) {
  const GiveUpCase cases[] = {
      {"no answer", [](CycleRig& r) { r.model().faults().Add(FaultRule::Always().Do(Fault::Silent())); },
       {kProbe, kProbe, kProbe}, "register does not answer", true},
      {"another register", [](CycleRig& r) { r.model().SetIdentity(TestIdentity(0x77)); },
       {kProbe}, "another register answers", true},
      {"lock refused",
       [](CycleRig& r) {
         r.reg().LockKeyBord = true;
         r.model().faults().Add(FaultRule::OnCommand(CMD_LOCK).Do(Fault::Status6F()));
       },
       {kProbe, "AA5501390101"}, "keyboard lock refused (result 2)", true},
      {"open receipt that cannot be cancelled",
       [](CycleRig& r) {
         r.state.CurrentAddress = 1;
         EnterAmount(r.ctx, 700);
         r.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Do(Fault::Silent()));
       },
       {}, "receipt left open (7.00) could not be cancelled"},
      {"sums never match",
       [](CycleRig& r) { r.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Do(Fault::SumOffset(5))); },
       {}, "register sum 3.05 differs from file total 3.00"},
      {"close refused", [](CycleRig& r) { r.model().faults().Add(FaultRule::Always().Do(Fault::RefuseClose())); },
       {kProbe, kSum, kSaleArticle, kSaleKeys, kSum, kClose}, "register refused the close"},
  };
  for (const auto& c : cases) {
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n");
    c.arrange(rig);
    const size_t from = rig.ports.sent().size();
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly) << c.what;
    EXPECT_TRUE(rig.Exists(1, "r.bon")) << c.what;
    if (!c.sent.empty()) {
      EXPECT_EQ(rig.SentText(from), c.sent) << c.what;
    }
    ASSERT_EQ(rig.errors.size(), 1u) << c.what;
    EXPECT_NE(rig.errors[0].find("kestovar: KA1 (COM1): " + rig.reg().Path + "r.bon: "), std::string::npos) << rig.errors[0];
    EXPECT_NE(rig.errors[0].find(c.reported), std::string::npos) << c.what << ": " << rig.errors[0];
    EXPECT_TRUE(rig.model().tape().empty() || std::string(c.what) == "open receipt that cannot be cancelled") << c.what;
    if (c.repeats) {  // the same failure again is not reported again
      rig.Cycle();
      EXPECT_EQ(rig.errors.size(), 1u) << c.what;
    }
  }
}

TEST_P(JobsCycleFate, SumsThatNeverMatchAreAskedElevenTimesAndCancelledNextTime) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r.bon", kSale + "\n");
  rig.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Times(11).Do(Fault::SumOffset(5)));
  rig.Cycle();
  int sums = 0;
  for (const auto& s : rig.SentText()) sums += s == kSum;
  EXPECT_EQ(sums, 1 + 11);
  EXPECT_EQ(rig.model().open_sum(), 300u);  // left open
  // The next attempt cancels what the first left open, then registers the file once.
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  ASSERT_EQ(rig.model().tape().size(), 2u);
  for (const auto& e : rig.model().tape()[0].entries) EXPECT_TRUE(e.kind != EntryKind::kSale || e.voided);
  EXPECT_EQ(rig.model().tape()[1].total, 300u);
}

TEST_P(JobsCycleFate, BusyFile) {
  {  // Busy on every test: 11 tests and 10 pauses of 500 ms, nothing sent.
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n");
    rig.files.busy_for = 1000;
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_EQ(rig.files.busy_tests, 11);
    EXPECT_EQ(rig.clock.NowMs(), 5000);
    EXPECT_TRUE(rig.ports.sent().empty());
    EXPECT_TRUE(rig.Exists(1, "r.bon"));
  }
  {  // Released during the fourth pause: the fifth test finds it free.
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n");
    rig.files.busy_for = 4;
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_EQ(rig.ports.sent().front().at_ms, 2000);
    EXPECT_FALSE(rig.Exists(1, "r.bon"));
  }
  {  // A read-only file is busy.
    CycleRig rig(1, GetParam());
    const std::string p = rig.Put(1, "r.bon", kSale + "\n");
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
    rig.Cycle();
    EXPECT_TRUE(rig.ports.sent().empty());
    EXPECT_TRUE(rig.Exists(1, "r.bon"));
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);  // Windows deletes no read-only file
  }
}

TEST_P(JobsCycleFate, EmptyIdentIsFilledByTheFirstProbe) {
  CycleRig rig(1, GetParam());
  const std::string ident = rig.reg().Ident;
  rig.reg().Ident.clear();
  rig.Put(1, "r.bon", kSale + "\n");
  rig.Cycle();
  EXPECT_EQ(rig.reg().Ident, ident);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
}

TEST(JobsCycle, SetAsideFilesComeBackAsBon) {
  CycleRig rig;
  rig.reg().Raz = "txt";
  rig.Put(1, "a.err", "x");
  rig.Put(1, "B.ERR", "y");
  rig.Put(1, "c.err", "new");
  rig.Put(1, "c.bon", "old");  // never overwritten
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "a.bon"));
  EXPECT_TRUE(rig.Exists(1, "B.bon"));
  EXPECT_FALSE(rig.Exists(1, "a.err"));
  EXPECT_TRUE(rig.Exists(1, "c.err"));
  std::ifstream old(rig.reg().Path + "c.bon");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
  EXPECT_TRUE(rig.ports.sent().empty());  // .bon files are not receipts of a txt register
}

// Register 1's folder full of set-aside files on a share where a rename takes 1 ms, register 2
// with a receipt: the set-aside folder is listed once a turn, not once a rename.
struct SetAsideRig {
  static constexpr int kFiles = 2000;  // 2 s of renames: four turns
  SetAsideRig() {
    rig.reg(1).Raz = "txt";  // the renamed files are no receipts of register 1
    for (int k = 0; k < kFiles; ++k) rig.Put(1, "s" + std::to_string(k) + ".err", ":x\n");
    rig.Put(2, "r.bon", kSale + "\n");
    rig.files.rename_ms = 1;
  }
  int Left() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(rig.reg(1).Path)) n += e.path().extension() == ".err";
    return n;
  }
  CycleRig rig{2};
};

TEST(JobsCycle, SetAsideRenamesGiveTheOtherRegistersTheirTurn) {
  SetAsideRig s;
  CycleRig& rig = s.rig;
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  // Register 2's receipt was registered after one turn of renames (500 ms), before the renames
  // alone could have ended.
  int64_t close_at = -1;
  for (const auto& sent : rig.ports.sent()) {
    if (sent.hex.rfind("AA55022D020120", 0) == 0) close_at = sent.at_ms;  // register 2's close
  }
  ASSERT_GE(close_at, 0);
  EXPECT_LT(close_at, SetAsideRig::kFiles);
  EXPECT_FALSE(rig.Exists(2, "r.bon"));
  EXPECT_EQ(s.Left(), 0);  // the cycle went on until all were renamed
  EXPECT_EQ(rig.files.renames, SetAsideRig::kFiles);
  EXPECT_GE(rig.clock.NowMs(), SetAsideRig::kFiles);
  // A listing a turn: two searches of register 1 per 500 renames, and a few more.
  size_t listings = 0;
  for (const std::string& dir : rig.files.listed) listings += dir == rig.reg(1).Path;
  EXPECT_LE(listings, 2u * (SetAsideRig::kFiles / 500 + 2));
  EXPECT_TRUE(rig.errors.empty());
}

TEST(JobsCycle, AStopDuringTheSetAsideRenamesEndsThemAtOnce) {
  SetAsideRig s;
  CycleRig& rig = s.rig;
  fs::remove(rig.reg(2).Path + "r.bon");
  rig.clock.RequestStopAt(700);  // in the second turn
  EXPECT_EQ(rig.Cycle(), CycleEnd::kStopped);
  EXPECT_LE(rig.clock.NowMs(), 701);
  EXPECT_EQ(s.Left(), SetAsideRig::kFiles - 700);
}

TEST_P(JobsCycleFate, AFolderThatCannotBeListedIsReportedOnceAndWhenItIsBack) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> spoil;
  } cases[] = {
      {"removed after start-up", [](const std::string& f) { fs::remove_all(f); }},
      {"a file in its place",
       [](const std::string& f) {
         fs::remove_all(f);
         std::ofstream(f.substr(0, f.size() - 1)) << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CycleRig rig(2, GetParam());
    const std::string folder = rig.reg(1).Path;
    c.spoil(folder);
    // The OS's own words ("No such file or directory", "Not a directory" on POSIX).
    const std::optional<std::string> reason = rig.real_fs->ListFolder(folder).error;
    ASSERT_TRUE(reason.has_value());
    rig.Put(2, "r.bon", kSale + "\n");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(2, "r.bon")) << "the other register is served";
    const std::string line = "kestovar: KA1 (COM1): cannot list the receipt folder " + folder + ": " + *reason;
    EXPECT_EQ(rig.errors, std::vector<std::string>{line});
    // The status says so instead of "none waiting".
    const StatusSnapshot snap = GatherStatus(rig.state, {true, true}, rig.cycle.get(), rig.files, rig.clock.NowMs());
    const std::string status = FormatStatus(snap, [](int64_t) { return std::string("12:00:00"); });
    EXPECT_NE(status.find("  receipt files " + folder + "*.bon: cannot list the folder: " + *reason + "\n"),
              std::string::npos) << status;
    // Back, with a receipt in it.
    fs::remove(folder.substr(0, folder.size() - 1));
    fs::create_directories(folder);
    rig.Put(1, "a.bon", kSale + "\n");
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(1, "a.bon"));
    EXPECT_EQ(rig.errors, (std::vector<std::string>{line, "kestovar: KA1 (COM1): the receipt folder " + folder +
                                                             " can be listed again"}));
  }
}

TEST_P(JobsCycleFate, ContentErrorHoldsTheFileBackUntilItChanges) {
  CycleRig rig(2, GetParam());
  rig.Put(1, "bad.bon", ":head\n" + kSale + "\n1001BREAD       150     00001000201051\n");
  rig.Put(2, "good.bon", kSale + "\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], "kestovar: KA1 (COM1): " + rig.reg().Path + "bad.bon:3: '150     ' is not a valid integer value");
  EXPECT_EQ(rig.state.CurrentIndex, 2);  // the next cycle starts with the register after it
  // Next cycle: register 2 is served, register 1's file counts as no receipt file.
  const size_t from = rig.ports.sent().size();
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(2, "good.bon"));
  bool register1_touched = false;
  for (size_t k = from; k < rig.ports.sent().size(); ++k) register1_touched |= rig.ports.sent()[k].com_no == 1;
  EXPECT_FALSE(register1_touched);
  EXPECT_TRUE(rig.Exists(1, "bad.bon"));
  // The sales application fixes the file: it is attempted again, its leftovers cancelled first.
  rig.Put(1, "bad.bon", kSale + "\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "bad.bon"));
  EXPECT_EQ(rig.model(1).tape().back().total, 300u);
}

TEST_P(JobsCycleFate, SerialErrorEndsTheCycleAndTheNextStartsWithTheNextRegister) {
  CycleRig rig(2, GetParam());
  rig.Put(1, "a.bon", kSale + "\n");
  rig.Put(2, "b.bon", kSale + "\n");
  rig.ports.FailOpen(1, true);
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0].rfind("kestovar: KA1 (COM1): " + rig.reg().Path + "a.bon: COM1", 0), 0u) << rig.errors[0];
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);  // register 2 done, then register 1 fails again
  EXPECT_FALSE(rig.Exists(2, "b.bon"));
  EXPECT_TRUE(rig.Exists(1, "a.bon"));  // serial errors never hold a file back
  EXPECT_EQ(rig.errors.size(), 1u);      // the same message is said once
  rig.ports.FailOpen(1, false);
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "a.bon"));
}

TEST_P(JobsCycleFate, CloseVerdictAfterAFailedCloseExchange) {
  {  // The register closed it, only the reply was lost: completed, registered once.
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n");
    rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::DropReply()));
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(1, "r.bon"));
    EXPECT_EQ(rig.model().tape().size(), 1u);
    EXPECT_EQ(rig.SentText().back(), kSum);  // the verdict's question
  }
  {  // The close never reached it: the sum still equals the total, the file stays.
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n");
    rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::Silent()));
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_TRUE(rig.Exists(1, "r.bon"));
    EXPECT_TRUE(rig.model().tape().empty());
    rig.Cycle();  // the next attempt cancels and registers it
    EXPECT_FALSE(rig.Exists(1, "r.bon"));
    EXPECT_EQ(rig.model().tape().back().total, 300u);
  }
  {  // No answer to the verdict: unknown, held back for the rest of the run.
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n");
    rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::DropReply()));
    rig.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(10).Do(Fault::Silent()));
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_TRUE(rig.Exists(1, "r.bon"));
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_NE(rig.errors[0].find("close outcome unknown"), std::string::npos);
    EXPECT_TRUE(rig.CyclesSendNothing()) << "never registered again by itself";
    EXPECT_EQ(rig.model().tape().size(), 1u);
  }
}

TEST_P(JobsCycleFate, CompletedFileThatCannotBeDeletedIsHeldBack) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r.bon", kSale + "\n");
  rig.files.refuse_delete = true;
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_NE(rig.errors[0].find("cannot be deleted: Permission denied"), std::string::npos);
  EXPECT_TRUE(rig.CyclesSendNothing());
  EXPECT_EQ(rig.model().tape().size(), 1u);
  // Its receipt is on the register: it counts as registered, everywhere, with its hold shown.
  EXPECT_EQ(rig.cycle->completed(), 1u);
  EXPECT_EQ(StatusSummary(rig.state, {true}, rig.cycle.get()), "1 receipt registered; KA1 answers; 1 held back");
  const std::string block = FormatStatus(GatherStatus(rig.state, {true}, rig.cycle.get(), rig.files, rig.clock.NowMs()),
                                         [](int64_t) { return std::string("T"); });
  EXPECT_NE(block.find("  held back: r.bon: registered but not deleted\n"), std::string::npos) << block;
  EXPECT_NE(block.find("  last receipt: r.bon registered at T"), std::string::npos) << block;
}

TEST_P(JobsCycleFate, ClockWaitsAfterTheCloseCountFromStartTime) {
  CycleRig rig(1, GetParam());
  rig.reg().StartTime = 0;
  rig.reg().BonCopy = true;
  rig.Put(1, "r.bon", ":x\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  const auto& sent = rig.ports.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(rig.SentText().back(), "AA55012D03023120");
  EXPECT_EQ(sent.back().at_ms, 5001);  // more than EndDelay after StartTime
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  // An hour later neither wait holds anything back.
  CycleRig later(1, GetParam());
  later.reg().StartTime = 0;
  later.reg().BonCopy = true;
  later.clock.AdvanceTo(3600000);
  later.Put(1, "r.bon", ":x\n");
  later.Cycle();
  EXPECT_EQ(later.ports.sent().back().at_ms - later.ports.sent()[later.ports.sent().size() - 2].at_ms, 160);
}

TEST_P(JobsCycleFate, StopDuringTheCloseStillFinishesTheReceipt) {
  CycleRig rig(1, GetParam());
  rig.reg().BonCopy = true;
  rig.Put(1, "r.bon", kSale + "\n");
  rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::Delay(600)));
  // Find when the close is written: run once on a twin, then stop in the middle of the close.
  CycleRig twin(1, GetParam());
  twin.Put(1, "r.bon", kSale + "\n");
  twin.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::Delay(600)));
  twin.reg().BonCopy = true;
  twin.Cycle();
  int64_t close_at = 0;
  for (const auto& s : twin.ports.sent()) {
    if (s.hex.rfind(kClose, 0) == 0) close_at = s.at_ms;
  }
  ASSERT_GT(close_at, 0);
  rig.clock.RequestStopAt(close_at + 300);
  EXPECT_EQ(rig.Cycle(), CycleEnd::kStopped);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  EXPECT_EQ(rig.model().tape().size(), 1u);
  EXPECT_EQ(rig.SentText().back(), kClose);  // no copy after a stop
}

TEST_P(JobsCycleFate, StopBeforeTheCloseLeavesTheFile) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r.bon", kSale + "\n");
  rig.clock.RequestStopAt(400);
  EXPECT_EQ(rig.Cycle(), CycleEnd::kStopped);
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  EXPECT_TRUE(rig.model().tape().empty());
}

TEST(JobsCycle, NoRegistersDoesNothing) {
  CycleRig rig(0);
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.files.listed.empty());
}

TEST(JobsCycle, PathWithoutSeparatorIsANamePrefix) {
  CycleRig rig;
  const std::string folder = rig.reg().Path;
  rig.Put(1, "shop1.bon", kSale + "\n");
  rig.Put(1, "other.bon", kSale + "\n");
  rig.reg().Path = folder + "shop";
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(fs::exists(folder + "shop1.bon"));
  EXPECT_TRUE(fs::exists(folder + "other.bon"));
}

TEST(JobsCycle, TheMatcherIsStrict) {
  CycleRig rig;
  rig.Put(1, "x.bonus", kSale + "\n");
  rig.Put(1, "X.BON", kSale + "\n");
  fs::create_directory(rig.reg().Path + "dir.bon");
  std::error_code no_links;  // wine makes no symbolic links: the rest still holds
  fs::create_symlink(rig.reg().Path + "X.BON", rig.reg().Path + "link.bon", no_links);
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "x.bonus"));
  EXPECT_FALSE(rig.Exists(1, "X.BON"));
  EXPECT_EQ(rig.model().tape().size(), 1u);
}

TEST_P(JobsCycleFate, AFileThatCannotBeReadIsNeitherClosedNorDeleted) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r.bon", kSale + "\n");
  rig.files.refuse_open = true;
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  EXPECT_TRUE(rig.model().tape().empty());
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_NE(rig.errors[0].find("could not be read whole"), std::string::npos) << rig.errors[0];
  rig.files.refuse_open = false;
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  EXPECT_EQ(rig.model().tape().back().total, 300u);
}

// Runs `act` once, when the first request whose hex text starts with `prefix` is written (before
// the register sees it).
void At(CycleRig& rig, const std::string& prefix, std::function<void()> act) {
  rig.lines.hang_up_after = [prefix, act = std::move(act), done = false](const PortSpec&,
                                                                         const Bytes& request) mutable {
    if (!done && BytesToHex(request.data(), request.size()).rfind(prefix, 0) == 0) {
      done = true;
      act();
    }
    return false;
  };
}

// Another receipt of the same length (5.00 instead of 3.00).
const std::string kOtherSale = "1001MILK        0000025000002000201051";

TEST_P(JobsCycleFate, AFileReplacedWhileItsReceiptIsRegisteredIsKeptAndRegisteredOnItsOwn) {
  for (const std::string& at : {kSaleArticle, kClose}) {  // the first sale, the close
    SCOPED_TRACE(at);
    CycleRig rig(1, GetParam());
    const std::string path = rig.Put(1, "r1.bon", kSale + "\n");
    bool replaced = false;
    At(rig, at, [&] { replaced = ReplaceSameSizeSameTime(path, kOtherSale + "\n"); });
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
#ifdef _WIN32
    if (at == kSaleArticle) {  // the reader shares no delete: nothing takes the name while it reads
      EXPECT_FALSE(replaced);
      EXPECT_EQ(rig.model().tape().size(), 1u);
      EXPECT_FALSE(rig.Exists(1, "r1.bon"));
      continue;
    }
#endif
    ASSERT_TRUE(replaced);
    // The receipt read came out; the file that took its name was not deleted but registered next.
    ASSERT_EQ(rig.model().tape().size(), 2u);
    EXPECT_EQ(rig.model().tape()[0].total, 300u);
    EXPECT_EQ(rig.model().tape()[1].total, 500u);
    EXPECT_FALSE(rig.Exists(1, "r1.bon"));
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_EQ(rig.errors[0], "kestovar: KA1 (COM1): " + path +
                                ": replaced by another file while its receipt was registered; the receipt "
                                "read is registered, the new file is kept and registered as a receipt of its own");
  }
}

TEST_P(JobsCycleFate, AFileChangedInPlaceWhileRegisteredIsHeldUntilItIsReplaced) {
  CycleRig rig(1, GetParam());
  const std::string path = rig.Put(1, "r.bon", kSale + "\n");
  // The writer appends to the same file: what it adds may belong to the receipt just registered.
  At(rig, kClose, [&] { std::ofstream(path, std::ios::app) << kSale << "\n"; });
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  EXPECT_EQ(rig.model().tape().size(), 1u);  // the receipt as read was registered
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_NE(rig.errors[0].find("the file changed while its receipt was registered"), std::string::npos);
  std::ofstream(path, std::ios::app) << ":more\n";
  EXPECT_TRUE(rig.CyclesSendNothing()) << "held back: never registered again by itself";
  // A new file renamed over it is a receipt of its own.
  ASSERT_TRUE(ReplaceSameSizeSameTime(path, std::string(fs::file_size(path) - kOtherSale.size() - 1, ':') + "\n" + kOtherSale));
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  EXPECT_EQ(rig.model().tape().back().total, 500u);
}

TEST_P(JobsCycleFate, AHoldIsKeptByTheFileNotByItsName) {
  struct Case {
    const char* what;
    std::function<void(CycleRig&, const std::string& path)> change;
    bool released;
  } cases[] = {
      {"replaced by a new receipt of the same size and time",
       [](CycleRig&, const std::string& p) { EXPECT_TRUE(ReplaceSameSizeSameTime(p, kOtherSale + "\n")); }, true},
      {"removed, then a new receipt written under the name",
       [](CycleRig& rig, const std::string& p) {
         fs::remove(p);
         EXPECT_TRUE(rig.CyclesSendNothing());
         std::ofstream(p) << kOtherSale << "\n";
       },
       true},
      {"rewritten in place", [](CycleRig&, const std::string& p) { std::ofstream(p) << kOtherSale << "\n"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CycleRig rig(1, GetParam());
    const std::string path = rig.Put(1, "r.bon", kSale + "\n");
    // The close's reply is lost and the verdict's sum query unanswered: the receipt may be on the
    // register, so the file is held back.
    rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::DropReply()));
    rig.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(10).Do(Fault::Silent()));
    rig.Cycle();
    ASSERT_TRUE(rig.cycle->held().count(path) != 0);
    EXPECT_TRUE(rig.CyclesSendNothing());
    c.change(rig, path);
    if (c.released) {
      EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
      EXPECT_FALSE(rig.Exists(1, "r.bon"));
      EXPECT_EQ(rig.model().tape().back().total, 500u);
    } else {
      EXPECT_TRUE(rig.CyclesSendNothing());
      EXPECT_TRUE(rig.Exists(1, "r.bon"));
    }
  }
}

TEST_P(JobsCycleFate, AFileOverTheSizeBoundIsHeldBackAndTheOthersAreServed) {
  CycleRig rig(2, GetParam());
  rig.state.MaxReceiptBytes = 1000;
  std::string big;
  while (big.size() <= 1000) big += kSale + "\n";
  const std::string path = rig.Put(1, "big.bon", big);
  rig.Put(1, "small.bon", kSale + "\n");
  rig.Put(2, "other.bon", kSale + "\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "small.bon"));
  EXPECT_FALSE(rig.Exists(2, "other.bon"));
  EXPECT_TRUE(rig.Exists(1, "big.bon"));
  EXPECT_EQ(rig.model(1).tape().size(), 1u);
  EXPECT_EQ(rig.errors, std::vector<std::string>{"kestovar: KA1 (COM1): " + path +
                                               ": the file is larger than MaxReceiptBytes (1000 bytes): no "
                                               "receipt is that long; held back until the file changes"});
  EXPECT_TRUE(rig.CyclesSendNothing(2));
  EXPECT_EQ(rig.errors.size(), 1u) << "said once";
  // Cut down to a receipt, it is registered.
  rig.Put(1, "big.bon", kSale + "\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "big.bon"));
  EXPECT_EQ(rig.model(1).tape().size(), 2u);
}

TEST(JobsCycle, AStopWhileAFileIsReadEndsTheReadingBetweenChunks) {
  CycleRig rig;
  rig.reg().Artik = false;  // sum mode: lines cost no exchange, only the reading takes time
  std::string lines;
  while (lines.size() < 512 * 1024) lines += kSale + "\n";
  rig.Put(1, "r.bon", lines);
  rig.files.on_read = [&](const std::string&) { rig.stop->Request(); };
  EXPECT_EQ(rig.Cycle(), CycleEnd::kStopped);
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  EXPECT_EQ(rig.SentText(), (std::vector<std::string>{kProbe, kSum}));
}

TEST_P(JobsCycleFate, AFileFailingAfterItsLinesWereSentIsHeldBackAfterThreeAttempts) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r.bon", ":line\n" + kSale + "\n");
  // The article is never programmed, so its sale is refused: the sums differ on every attempt.
  rig.model().faults().Add(FaultRule::OnCommand(CMD_ARTICLE).Do(Fault::Status71()));
  for (int attempt = 1; attempt <= 3; ++attempt) rig.Cycle();
  const size_t tape = rig.model().tape().size();
  EXPECT_TRUE(rig.CyclesSendNothing(3)) << "no more cancelled receipts on paper";
  EXPECT_EQ(rig.model().tape().size(), tape);
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  EXPECT_NE(rig.errors.back().find("given up 3 times after its lines were sent"), std::string::npos)
      << rig.errors.back();
  // The register mended and the file written again: it is attempted and registered once.
  rig.model().faults().Clear();
  rig.Put(1, "r.bon", ":line\n" + kSale + "\n\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  EXPECT_EQ(rig.model().tape().back().total, 300u);
}

TEST_P(JobsCycleFate, ADamagedIdentityReplyIsNeverTakenAsTheIdentity) {
  CycleRig rig(1, GetParam());
  const std::string ident = rig.reg().Ident;
  rig.reg().Ident.clear();
  rig.Put(1, "r.bon", kSale + "\n");
  rig.model().faults().Add(FaultRule::OnCommand(CMD_PROBE).Times(1).Do(Fault::BadChecksum()));
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_EQ(rig.reg().Ident, "");
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_EQ(rig.reg().Ident, ident);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
}

TEST_P(JobsCycleFate, ATextOnlyReceiptIsRegisteredAndDeletedOnce) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "t.bon", ":Thank you\n:See you\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "t.bon"));
  EXPECT_TRUE(rig.errors.empty()) << rig.errors[0];
  // The close's reply decided it: no sum query after the close.
  EXPECT_EQ(rig.SentText().back(), kClose);
  ASSERT_EQ(rig.model().tape().size(), 1u);
  EXPECT_EQ(Texts(rig.model().tape()[0]), (std::vector<std::string>{":Thank you", ":See you"}));
  rig.Restart();
  EXPECT_TRUE(rig.CyclesSendNothing(2));
  EXPECT_EQ(rig.model().tape().size(), 1u);
}

TEST_P(JobsCycleFate, AFileWhoseFirstAttemptFailedAfterItsTextLineIsRegisteredOnceRewritten) {
  const std::string bad = "1001BREAD       150     00001000201051";  // a price that is no number
  for (const bool text_printed : {true, false}) {
    SCOPED_TRACE(text_printed ? "the text line printed" : "the text line's request failed");
    CycleRig rig(1, GetParam());
    if (!text_printed) rig.model().faults().Add(FaultRule::OnCommand(CMD_TEXT).Times(1).Do(Fault::Status71()));
    rig.Put(1, "r.bon", ":head\n" + bad + "\n");
    EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
    rig.Cycle();  // held back, or failing the same way: one line said
    rig.Put(1, "r.bon", ":head\n" + kSale + "\n");
    for (int k = 0; k < 3 && rig.Exists(1, "r.bon"); ++k) rig.Cycle();
    EXPECT_FALSE(rig.Exists(1, "r.bon"));
    ASSERT_EQ(rig.errors.size(), 1u) << "given up more than once";
    EXPECT_NE(rig.errors[0].find("is not a valid integer value"), std::string::npos) << rig.errors[0];
    const auto registered = rig.Registered();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].total, 300u);
    EXPECT_EQ(Texts(registered[0]), std::vector<std::string>{":head"});  // not the first attempt's too
    EXPECT_TRUE(rig.CyclesSendNothing());
  }
}

TEST_P(JobsCycleFate, ASaleWhoseReplyIsDamagedButWasCarriedOutIsRegisteredOnce) {
  for (const Fault& fault : {Fault::BadChecksum(), Fault::DropReply()}) {
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", ":Shop\n" + kSale + "\n");
    rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Times(1).Do(fault));
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(1, "r.bon"));
    ASSERT_EQ(rig.model().tape().size(), 1u) << "a voided receipt on the tape";
    const TapeReceipt& r = rig.model().tape()[0];
    EXPECT_EQ(r.total, 300u);
    for (const TapeEntry& e : r.entries) EXPECT_FALSE(e.voided);
  }
}

TEST_P(JobsCycleFate, ASaleLostBeforeAClearLineIsNotClosedAndIsRegisteredNextTime) {
  using reliability::SaleLine;
  CycleRig rig(1, GetParam());
  // The second sale is not carried out; "#VD" then voids the register's last sale, the first,
  // where the file meant the second, and the total would follow the register's 0.
  rig.Put(1, "r.bon", SaleLine("MILK", 1200, 1000) + "\n" + SaleLine("TEA", 100, 1000) + "\n#VD\n");
  rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::Status71()));
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.Exists(1, "r.bon"));
  EXPECT_TRUE(rig.model().tape().empty()) << "closed";
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_NE(rig.errors[0].find("failed before the total was taken from the register's sum"), std::string::npos)
      << rig.errors[0];
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  const auto registered = rig.Registered();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].total, 1200u);
  ASSERT_EQ(rig.model().tape().size(), 2u);  // the cancelled attempt first
  EXPECT_EQ(rig.model().tape()[0].total, 0u);
}

TEST_P(JobsCycleFate, AFailedPercentageWithNoChangeOfTheSumGivesTheReceiptUp) {
  struct Case {
    const char* what;
    Fault fault;
    bool first_attempt_closes;
  } cases[] = {
      {"not carried out", Fault::Status71(), false},
      {"carried out, reply lost", Fault::DropReply(), true},  // the sum shows it was
  };
  for (const auto& c : cases) {
    CycleRig rig(1, GetParam());
    rig.Put(1, "r.bon", kSale + "\n#-%10\n");
    rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(c.fault));
    rig.Cycle();
    EXPECT_EQ(!rig.Exists(1, "r.bon"), c.first_attempt_closes) << c.what;
    for (int k = 0; k < 2 && rig.Exists(1, "r.bon"); ++k) rig.Cycle();
    EXPECT_FALSE(rig.Exists(1, "r.bon")) << c.what;
    const auto registered = rig.Registered();
    ASSERT_EQ(registered.size(), 1u) << c.what;
    EXPECT_EQ(registered[0].total, 270u) << c.what;
  }
}

TEST_P(JobsCycleFate, AFileThatPutsNothingOnTheRegisterIsDeleted) {
  for (const std::string& content : {std::string(), std::string("letters first\n\n")}) {
    CycleRig rig(1, GetParam());
    rig.Put(1, "e.bon", content);
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(1, "e.bon"));
    EXPECT_TRUE(rig.errors.empty()) << rig.errors[0];
    EXPECT_EQ(rig.SentText(), (std::vector<std::string>{kProbe, kSum, kSum, kClose}));
    EXPECT_TRUE(rig.model().tape().empty());
  }
}

TEST_P(JobsCycleFate, APortThatCannotBeOpenedForTheCloseIsASerialError) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r.bon", kSale + "\n");
  // The ports of the probe, the open sum, the two requests of the sale and the reconciliation
  // open; the close's does not.
  rig.lines.before_open = [opens = 0](const PortSpec&) mutable {
    if (++opens == 6) throw SerialError("COM1: cannot open: Device or resource busy");
  };
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0].find("close outcome unknown"), std::string::npos) << rig.errors[0];
  EXPECT_TRUE(rig.cycle->held().empty());
  EXPECT_TRUE(rig.model().tape().empty());
  // The next cycle cancels what is open and registers the file once.
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r.bon"));
  ASSERT_EQ(rig.Registered().size(), 1u);
  EXPECT_EQ(rig.Registered()[0].total, 300u);
}

}  // namespace
}  // namespace kestovar
