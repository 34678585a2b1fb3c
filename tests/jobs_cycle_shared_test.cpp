// Exactly once per receipt, whichever register takes it: two registers on one folder, with one
// cycle (Parallel=0) and with lanes (Parallel=1), each receipt on exactly one tape, no sale of
// it twice, on every register variant; a kill after the close with the restart beginning at the
// other register; registers renumbered or replaced across a restart; a folder that forbids the
// delete; a kill at every request of a text-only receipt and of one with a part payment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "jobs/cycle.h"
#include "journal/reader.h"
#include "lane_rig.h"
#include "memory_journal_disk.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;
using reliability::SaleLine;

class JobsCycleShared : public ::testing::TestWithParam<ModelVariant> {};
INSTANTIATE_TEST_SUITE_P(EveryVariant, JobsCycleShared, ::testing::ValuesIn(AllVariants()), VariantName());

// Receipt k of a run: its own article names, so every sale on any tape says whose it is; the
// third has a part payment (2.00 of its 5.00 paid, the rest closed).
std::string ReceiptNo(int k) {
  const std::string a = "A" + std::to_string(k) + std::string(11 - std::to_string(k).size(), ' ');
  const std::string b = "B" + std::to_string(k) + std::string(11 - std::to_string(k).size(), ' ');
  std::string r = ":receipt " + std::to_string(k) + "\n" + SaleLine(a, 100 + k, 1000) + "\n" +
                  SaleLine(b, 400, 1000) + "\n";
  if (k % 3 == 0) r += "#PY200\n";
  return r;
}

// What all the tapes say of receipts 1..n: for each, how many closed receipts with a total carry
// it, and how many times each of its sales stands unvoided on any tape.
struct TapeCount {
  std::map<int, int> registered;
  std::map<std::string, int> sales;  // article name (trailing spaces dropped) -> unvoided entries
};
TapeCount CountTapes(const std::vector<const RegisterModel*>& models) {
  TapeCount c;
  for (const RegisterModel* m : models) {
    for (const TapeReceipt& r : m->tape()) {
      if (r.copy) continue;
      for (const TapeEntry& e : r.entries) {
        if (e.kind == EntryKind::kSale && !e.voided) {
          std::string name = e.name;
          while (!name.empty() && name.back() == ' ') name.pop_back();
          ++c.sales[name];
        }
        if (e.kind == EntryKind::kText && e.text.rfind(":receipt ", 0) == 0 && r.total != 0) {
          ++c.registered[std::stoi(e.text.substr(9))];
        }
      }
    }
  }
  return c;
}

// Each of the receipts `ks` on exactly one tape with its total, and no sale of it twice.
void ExpectOnce(const std::vector<const RegisterModel*>& models, const std::vector<int>& ks) {
  const TapeCount c = CountTapes(models);
  for (int k : ks) {
    EXPECT_EQ(c.registered.count(k) ? c.registered.at(k) : 0, 1) << "receipt " << k;
    for (const std::string& name : {"A" + std::to_string(k), "B" + std::to_string(k)}) {
      EXPECT_EQ(c.sales.count(name) ? c.sales.at(name) : 0, 1) << name;
    }
  }
}

// A receipt journal on a disk in memory for a CycleRig's driver: Start is a new start of it.
struct Journaled {
  explicit Journaled(CycleRig& rig) : rig_(rig) { Start(); }
  void Start() {
    rig_.cycle.reset();  // the old process goes first, its claims and lock with it
    rig_.ledger.reset();
    journal = std::make_unique<ReceiptJournal>(disk, "/j", [this] { return ++wall; });
    rig_.journal = journal.get();
    rig_.Restart();
  }
  MemoryJournalDisk disk;
  int64_t wall = 1766396194000;
  std::unique_ptr<ReceiptJournal> journal;

 private:
  CycleRig& rig_;
};

// Faults that make KA1 give receipts up with their lines on it: its sums read high for a while
// (the part payment's receipt among them), and one close of each register is refused.
void MakeKa1GiveUp(RegisterModel& ka1, RegisterModel& ka2) {
  ka1.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(11).Do(Fault::SumOffset(5)));
  ka1.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(9).Times(1).Do(Fault::RefuseClose()));
  ka2.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(4).Times(1).Do(Fault::DropReply()));
}

TEST_P(JobsCycleShared, TwoRegistersOnOneFolderWithOneCycleRegisterEachReceiptOnce) {
  CycleRig rig(2, GetParam());
  rig.reg(2).Path = rig.reg(1).Path;
  constexpr int kReceipts = 6;
  for (int k = 1; k <= kReceipts; ++k) rig.Put(1, "r" + std::to_string(k) + ".bon", ReceiptNo(k));
  MakeKa1GiveUp(rig.model(1), rig.model(2));
  for (int cycle = 0; cycle < 30 && !fs::is_empty(rig.reg(1).Path); ++cycle) rig.Cycle();
  EXPECT_TRUE(fs::is_empty(rig.reg(1).Path)) << ::testing::PrintToString(rig.errors);
  ExpectOnce({&rig.model(1), &rig.model(2)}, {1, 2, 3, 4, 5, 6});
  // Both registers took receipts, and the part payment's was never left on a tape half.
  EXPECT_FALSE(rig.Registered(1).empty());
  EXPECT_FALSE(rig.Registered(2).empty());
}

TEST_P(JobsCycleShared, TwoRegistersOnOneFolderInLanesRegisterEachReceiptOnce) {
  using lanes_test::RegSpec;
  std::vector<RegSpec> setups = {{1, 1, true, true}, {2, 2, true, true}};
  setups[1].folder = 1;
  lanes_test::LaneRig rig(setups);
  constexpr int kReceipts = 8;
  for (int k = 1; k <= kReceipts; ++k) rig.Put(1, "r" + std::to_string(k) + ".bon", ReceiptNo(k));
  for (auto& [n, m] : rig.models) m->SetVariant(GetParam());
  MakeKa1GiveUp(*rig.models[1], *rig.models[2]);
  // Each run is start-up and one cycle of both lanes at once, racing for the same files.
  for (int run = 0; run < 20 && !fs::is_empty(rig.reg(1).Path); ++run) rig.RunOnce();
  EXPECT_TRUE(fs::is_empty(rig.reg(1).Path)) << ::testing::PrintToString(rig.errors.lines);
  ExpectOnce({rig.models[1].get(), rig.models[2].get()}, {1, 2, 3, 4, 5, 6, 7, 8});
}

// Two registers on one folder with a journal, the driver killed the instant its close request
// went to KA1; the next start begins at KA2, which must leave the file to KA1's judgement.
TEST_P(JobsCycleShared, AKillAfterTheCloseWithTheRestartAtTheOtherRegisterRegistersItOnce) {
  const struct {
    const char* what;
    std::function<void(RegisterModel&)> fault;  // on the close
  } cases[] = {
      {"the register closed it", [](RegisterModel&) {}},
      {"the close's reply was lost",
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::DropReply())); }},
      {"the close never reached the register",
       [](RegisterModel& m) { m.faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(2).Times(1).Do(Fault::Silent())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CycleRig rig(2, GetParam());
    rig.reg(2).Path = rig.reg(1).Path;
    Journaled journaled(rig);
    CrashAfter crash([](std::string_view hex) { return hex.rfind("AA55012D020120", 0) == 0; });
    rig.ctx.trace = &crash;
    c.fault(rig.model(1));
    rig.Put(1, "r1.bon", ReceiptNo(1));
    EXPECT_THROW(rig.Cycle(), SimulatedCrash);
    rig.ctx.trace = nullptr;

    journaled.Start();
    rig.state.CurrentIndex = 2;  // the first cycle begins at the other register
    for (int k = 0; k < 4 && rig.Exists(1, "r1.bon"); ++k) rig.Cycle();
    EXPECT_FALSE(rig.Exists(1, "r1.bon"));
    EXPECT_TRUE(rig.Registered(2).empty()) << "KA2 left it to KA1";
    ExpectOnce({&rig.model(1), &rig.model(2)}, {1});
    EXPECT_TRUE(rig.CyclesSendNothing());
  }
}

// A register that began a receipt before the restart is no longer there as it was: renumbered
// in the ini, or another register answering as it. The file is held and a line says why and
// what to do; released after the tape was checked, it is registered once.
TEST_P(JobsCycleShared, WhatARegisterNoLongerThereLeftIsHeldAndTold) {
  for (const bool renumbered : {true, false}) {
    SCOPED_TRACE(renumbered ? "renumbered KA1 -> KA2" : "another register answers as KA1");
    CycleRig rig(1, GetParam());
    Journaled journaled(rig);
    CrashAfter crash([](std::string_view hex) { return hex.rfind("AA55012D0302", 0) == 0; });
    rig.ctx.trace = &crash;  // killed after the first sale's keys
    const std::string path = rig.Put(1, "r1.bon", ReceiptNo(1));
    EXPECT_THROW(rig.Cycle(), SimulatedCrash);
    rig.ctx.trace = nullptr;
    ASSERT_NE(rig.model().open_sum(), 0u);

    if (renumbered) {
      rig.reg(1).Number = 2;
    } else {
      rig.model().SetIdentity(TestIdentity(0x77));
      rig.reg(1).Ident = IdentityReplyHex(rig.model());  // what start-up learnt
    }
    journaled.Start();
    rig.errors.clear();
    rig.Cycle();
    rig.Cycle();
    EXPECT_TRUE(rig.Exists(1, "r1.bon"));
    EXPECT_TRUE(rig.Registered(1).empty());
    ASSERT_FALSE(rig.errors.empty());
    const std::string& line = rig.errors.front();
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find(renumbered ? "begun on KA1, which is not configured now" : "another register answered as KA1"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("kestovar --release"), std::string::npos) << line;
    EXPECT_TRUE(rig.CyclesSendNothing());

    // The operator checked the tape and releases it.
    std::string why;
    std::optional<JournalContent> content = ReadJournal(journaled.disk, "/j", &why);
    ASSERT_TRUE(content);
    JournalState state;
    for (const JournalRecord& r : content->records) state.Apply(r);
    ASSERT_EQ(state.holds().size(), 1u);
    JournalRecord release;
    release.type = RecordType::kRelease;
    release.time_ms = 1;
    release.attempt = state.holds().begin()->first;
    release.file = path;
    release.reason = "operator";
    ASSERT_FALSE(AppendRelease(journaled.disk, "/j", release));
    for (int k = 0; k < 3 && rig.Exists(1, "r1.bon"); ++k) rig.Cycle();
    EXPECT_FALSE(rig.Exists(1, "r1.bon"));
    ExpectOnce({&rig.model()}, {1});
  }
}

TEST_P(JobsCycleShared, AFolderThatForbidsTheDeleteGivesTheFileUpBeforeAnyRequest) {
  CycleRig rig(1, GetParam());
  rig.Put(1, "r1.bon", ReceiptNo(1));
  rig.files.cannot_delete = "the folder " + rig.reg().Path + " gives the driver's user kestovar no write and search permission";
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(rig.ports.sent().empty());
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], "kestovar: KA1 (COM1): " + rig.reg().Path + "r1.bon: the driver could not delete the file "
                           "once its receipt is registered: " + rig.files.cannot_delete + "; nothing was sent");
  rig.files.cannot_delete.clear();
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  ExpectOnce({&rig.model()}, {1});
}

// A receipt with a part payment whose close the register refused is closed at the register's
// next visit, as it stands whole; the driver killed the instant that close went out judges it at
// the next start by that close: registered once, never held or registered again.
TEST_P(JobsCycleShared, AResumedCloseKilledAsItWentOutIsJudgedAsThatClose) {
  CycleRig rig(1, GetParam());
  Journaled journaled(rig);
  rig.Put(1, "r3.bon", ReceiptNo(3));
  rig.model().faults().Add(FaultRule::Always().Times(1).Do(Fault::RefuseClose()));
  rig.Cycle();
  ASSERT_TRUE(rig.Exists(1, "r3.bon"));
  ASSERT_NE(rig.model().open_sum(), 0u) << "the refused close left it open, whole";
  CrashAfter crash([](std::string_view hex) { return hex.rfind("AA55012D020120", 0) == 0; });
  rig.ctx.trace = &crash;
  EXPECT_THROW(rig.Cycle(), SimulatedCrash);
  rig.ctx.trace = nullptr;
  journaled.Start();
  rig.errors.clear();
  for (int k = 0; k < 3 && rig.Exists(1, "r3.bon"); ++k) rig.Cycle();
  EXPECT_FALSE(rig.Exists(1, "r3.bon")) << ::testing::PrintToString(rig.errors);
  ExpectOnce({&rig.model()}, {3});
  EXPECT_TRUE(rig.CyclesSendNothing());
}

// A receipt whose total fell to 0 by a failed request (the "#VD" resync's sum unanswered) is no
// receipt of text only: given up, then what it left only half cleared (the clearing's close
// unanswered), it is cleared and registered again at the next visits, never closed as a whole
// receipt of total 0 and deleted unregistered.
TEST_P(JobsCycleShared, AReceiptWhoseTotalFellTo0ByAFailedRequestIsNoReceiptOfTextOnly) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with the journal" : "without a journal");
    CycleRig rig(1, GetParam());
    std::optional<Journaled> journaled;
    if (journal) journaled.emplace(rig);
    rig.Put(1, "r1.bon", ReceiptNo(1) + "#VD\n");
    // The resync's sum query: its ten attempts unanswered, so the total reads 0. The probe and
    // the open sum come first.
    rig.model().faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(1).Times(10).Do(Fault::Silent()));
    rig.Cycle();
    ASSERT_TRUE(rig.Exists(1, "r1.bon"));
    ASSERT_NE(rig.model().open_sum(), 0u) << "the register holds the sale the total lost";
    // The next visit clears it (one press voids the sale), but the clearing's close is not
    // answered: the register's sum is 0 now, and its receipt still open.
    rig.model().faults().Clear();
    rig.model().faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::Silent()));
    rig.Cycle();
    rig.model().faults().Clear();
    for (int k = 0; k < 4 && rig.Exists(1, "r1.bon"); ++k) rig.Cycle();
    EXPECT_FALSE(rig.Exists(1, "r1.bon"));
    // Registered once, its "#VD" voiding its last sale as the file says.
    const TapeCount c = CountTapes({&rig.model()});
    EXPECT_EQ(c.registered.count(1) ? c.registered.at(1) : 0, 1);
    EXPECT_EQ(c.sales.count("A1") ? c.sales.at("A1") : 0, 1);
    EXPECT_EQ(c.sales.count("B1"), 0u);
  }
}

// The driver killed the instant after each request of a receipt in turn, and started again: the
// receipt is registered once and no sale of it stands twice on the tape. A receipt of text only
// is printed whole once (a kill amid its lines leaves only their start closed off on its own);
// after a part payment was keyed, the receipt is closed whole when it was whole, else its file is
// held for the operator with a line saying a partial receipt with the payment may be on the tape.
TEST_P(JobsCycleShared, AKillAtEveryRequestOfATextOnlyReceiptOrOneWithAPartPayment) {
  const struct {
    const char* what;
    std::string content;
  } receipts[] = {
      {"text only", ":one\n:two\n:three\n"},
      {"a part payment", ReceiptNo(3)},
  };
  int held = 0, registered = 0;  // the receipt with the payment: both ways it can go, seen
  for (const auto& receipt : receipts) {
    // A clean run counts the requests.
    size_t requests = 0;
    {
      CycleRig rig(1, GetParam());
      rig.Put(1, "r.bon", receipt.content);
      rig.Cycle();
      requests = rig.ports.sent().size();
      ASSERT_FALSE(rig.Exists(1, "r.bon"));
    }
    for (size_t at = 1; at <= requests; ++at) {
      SCOPED_TRACE(std::string(receipt.what) + ", killed after request " + std::to_string(at));
      CycleRig rig(1, GetParam());
      Journaled journaled(rig);
      size_t seen = 0;
      CrashAfter crash([&](std::string_view) { return ++seen == at; });
      rig.ctx.trace = &crash;
      const std::string path = rig.Put(1, "r.bon", receipt.content);
      try {
        rig.Cycle();
      } catch (const SimulatedCrash&) {
      }
      rig.ctx.trace = nullptr;
      journaled.Start();
      for (int k = 0; k < 4 && rig.Exists(1, "r.bon"); ++k) rig.Cycle();
      const std::vector<TapeReceipt>& tape = rig.model().tape();
      if (std::string(receipt.what) == "text only") {
        // Killed as its close went out: the sum cannot tell whether it closed (a total of 0),
        // so the file waits for the operator.
        const bool at_close = at == requests;
        EXPECT_EQ(rig.Exists(1, "r.bon"), at_close);
        if (at_close) {
          EXPECT_TRUE(rig.CyclesSendNothing());
        }
        int whole = 0;
        for (const TapeReceipt& r : tape) {
          const std::vector<std::string> texts = Texts(r);
          if (texts == std::vector<std::string>{":one", ":two", ":three"}) {
            ++whole;
          } else {
            // Only a start of the receipt's lines, closed off on its own.
            const std::vector<std::string> all = {":one", ":two", ":three"};
            EXPECT_TRUE(texts.size() < all.size() && std::equal(texts.begin(), texts.end(), all.begin()))
                << ::testing::PrintToString(texts);
          }
        }
        EXPECT_EQ(whole, at_close && rig.model().tape().empty() ? 0 : 1);
        continue;
      }
      const TapeCount c = CountTapes({&rig.model()});
      for (const char* name : {"A3", "B3"}) EXPECT_LE(c.sales.count(name) ? c.sales.at(name) : 0, 1) << name;
      if (rig.Exists(1, "r.bon")) {
        // Held for the operator: a partial receipt with the payment may be on the tape.
        EXPECT_TRUE(rig.Registered().empty());
        ASSERT_FALSE(rig.errors.empty());
        EXPECT_NE(rig.errors.back().find("a partial receipt with that payment may be on the register's tape"),
                  std::string::npos)
            << rig.errors.back();
        EXPECT_TRUE(rig.CyclesSendNothing());
        ++held;
      } else {
        ExpectOnce({&rig.model()}, {3});
        ++registered;
      }
    }
  }
  EXPECT_GT(held, 0);
  EXPECT_GT(registered, 0);
}

}  // namespace
}  // namespace kestovar
