// The configuration read again while the driver runs: where the run loop and the cycle make
// room for it (never inside a receipt), what a register keeps when its line and address stay,
// the one line saying what changed, every value out of range of a refused file, and that a
// cycle made in place of another registers nothing it held back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/reload.h"
#include "app/run_loop.h"
#include "config/range_check.h"
#include "jobs/cycle.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "platform/clock.h"
#include "platform/reload_signal.h"
#include "platform/stop.h"
#include "virtual_clock.h"

namespace kestovar {
namespace {

const std::string kSale = "1001BREAD       0000015000002000201051";  // 3.00

TEST(AppReloadLoop, TheLoopEndsForAReloadBetweenCyclesNeverInOne) {
  struct Case {
    const char* what;
    bool pending_on_entry;
    int asked_in_cycle;  // the cycle (1-based) during which the reload is asked; 0: none
    std::vector<int64_t> starts;
  };
  const Case cases[] = {
      {"pending before the first cycle: no cycle runs", true, 0, {}},
      // The cycle that was running ends as it would; the loop does not wait out the interval.
      {"asked during the second cycle", false, 2, {11'000, 12'300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<StopSignal> stop = NewStopSignal();
    VirtualClock clock(10'000);
    clock.SetStop(stop.get());
    std::unique_ptr<ReloadRequest> reload = NewReloadRequest();
    if (c.pending_on_entry) reload->Request();
    std::vector<int64_t> starts;
    const CycleRunner cycle = [&] {
      starts.push_back(clock.NowMs());
      if (static_cast<int>(starts.size()) == c.asked_in_cycle) reload->Request();
      clock.AdvanceTo(clock.NowMs() + 300);
      return CycleEnd::kOrderly;
    };
    EXPECT_EQ(RunTimerLoop(clock, cycle, 1000, nullptr, reload.get()), RunEnd::kReload);
    EXPECT_EQ(starts, c.starts);
    // The loop only looks: the program takes the request.
    EXPECT_TRUE(reload->Pending());
    EXPECT_TRUE(reload->Take());
    EXPECT_FALSE(reload->Pending());
  }
}

// On the system clock: a reload asked while the loop waits ends the wait at once, with a long
// interval and with none (Time2Read 0).
TEST(AppReloadLoop, ARequestEndsTheIdleWaitAtOnce) {
  for (uint32_t time2read : {60'000u, 0u}) {
    SCOPED_TRACE(time2read);
    std::unique_ptr<StopSignal> stop = NewStopSignal();
    std::unique_ptr<Clock> clock = NewSystemClock(*stop);
    std::unique_ptr<ReloadRequest> reload = NewReloadRequest();
    int cycles = 0;
    std::thread asker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reload->Request();
    });
    const int64_t t0 = clock->NowMs();
    EXPECT_EQ(RunTimerLoop(*clock, [&] { ++cycles; return CycleEnd::kOrderly; }, time2read, nullptr, reload.get()),
              RunEnd::kReload);
    asker.join();
    EXPECT_LT(clock->NowMs() - t0, 1000);
    EXPECT_EQ(cycles, 0);
    // Taken, the handle is quiet again: the next wait sleeps.
    EXPECT_TRUE(reload->Take());
    stop->Request();
    EXPECT_EQ(RunTimerLoop(*clock, [&] { ++cycles; return CycleEnd::kOrderly; }, time2read, nullptr, reload.get()),
              RunEnd::kStopped);
  }
}

class AppReloadCycle : public ::testing::TestWithParam<ModelVariant> {};
INSTANTIATE_TEST_SUITE_P(EveryVariant, AppReloadCycle, ::testing::ValuesIn(AllVariants()), VariantName());

// A cycle told to make room ends after the receipt it is registering, never inside it: that
// receipt is closed and its file deleted; the other register's file waits for the next cycle.
TEST_P(AppReloadCycle, TheCycleEndsAfterTheReceiptItIsRegistering) {
  CycleRig rig(2, GetParam());
  rig.Put(1, "a.bon", kSale + "\n" + kSale + "\n");
  rig.Put(2, "b.bon", kSale + "\n");
  rig.state.CurrentIndex = 1;
  // Asked once the receipt file is opened for its reading: the receipt has begun.
  bool asked = false;
  rig.files.on_read = [&](const std::string&) { asked = true; };
  rig.cycle->EndAfterReceiptWhen([&] { return asked; });
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_TRUE(asked);
  ASSERT_EQ(rig.Registered(1).size(), 1u);
  EXPECT_EQ(rig.Registered(1)[0].total, 600u);
  EXPECT_FALSE(rig.Exists(1, "a.bon"));
  EXPECT_TRUE(rig.Exists(2, "b.bon"));
  EXPECT_TRUE(rig.model(2).journal().empty()) << "register 2 was not touched";
  rig.cycle->EndAfterReceiptWhen({});
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(2, "b.bon"));
  EXPECT_EQ(rig.Registered(2).size(), 1u);
}

// Without a journal a held file lives only in the process's ledger, which a reload keeps: the
// cycle made in its place sends nothing for it, and knows the receipt a failed attempt may have
// left open, by the register's number wherever the register sits in the new table.
TEST_P(AppReloadCycle, ACycleMadeInPlaceOfAnotherKeepsWhatItHeldBack) {
  CycleRig rig(2, GetParam());
  rig.Restart();  // the process's ledger, which outlives the cycle
  rig.Put(1, "r.bon", kSale + "\n");
  // The close's reply is lost and the verdict's sum query never answered: the outcome is
  // unknown, and the file must never be registered again by itself.
  rig.model(1).faults().Add(FaultRule::OnCommand(CMD_KEYS).Skip(1).Times(1).Do(Fault::DropReply()));
  rig.model(1).faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(10).Do(Fault::Silent()));
  rig.state.CurrentIndex = 1;
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  ASSERT_EQ(rig.cycle->held().size(), 1u);
  const CycleMemory memory = rig.cycle->Memory();
  EXPECT_EQ(memory.completed, 0u);

  rig.cycle = std::make_unique<PollingCycle>(rig.ctx, rig.reporter, rig.ledger.get());
  rig.cycle->Remember(memory);
  EXPECT_EQ(rig.cycle->held().size(), 1u);
  EXPECT_TRUE(rig.CyclesSendNothing(2)) << "a held file sent again after the reload";
  EXPECT_EQ(rig.model(1).tape().size(), 1u);

  // A lane's table puts register 2 first: what is known of it follows its number.
  CycleMemory open = memory;
  open.may_be_open = {2};
  open.completed = 4;
  State lane = rig.state;
  lane.RegisterCount = 1;
  lane.Registers[1] = rig.state.Registers[2];
  lane.Registers[1].Number = 2;
  Context ctx{lane, rig.clock, rig.lines, rig.files, rig.beeper, *rig.stop, nullptr};
  PollingCycle lane_cycle(ctx, rig.reporter, rig.ledger.get());
  lane_cycle.Remember(open);
  const CycleMemory back = lane_cycle.Memory();
  EXPECT_EQ(back.may_be_open, std::set<int>{2});
  EXPECT_EQ(back.completed, 4u);
  EXPECT_TRUE(lane_cycle.held().empty()) << "register 1's hold is not in this lane's folder";
}

TEST(AppReloadChanges, OneLineSaysWhatChangedAndUnchangedRegistersKeepTheirIdentity) {
  State before;
  before.RegisterCount = 3;
  for (int n = 1; n <= 3; ++n) {
    KAP& r = before.Registers[n];
    r.KANo = static_cast<uint8_t>(n);
    r.ComNo = static_cast<uint8_t>(n);
    r.Path = "/srv/ka" + std::to_string(n) + "/";
    r.Raz = "bon";
    r.Ident = "ident" + std::to_string(n);
    r.StartTime = 100 * n;
  }
  before.CurrentIndex = 3;
  before.ArticleNumber = 7;
  Settings settings_before;

  State after = before;
  for (int n = 1; n <= 3; ++n) {
    after.Registers[n].Ident.clear();
    after.Registers[n].StartTime = 0;
  }
  after.RegisterCount = 2;                  // KA3 removed
  after.Registers[1].Path = "/srv/new/";    // KA1 keeps its line: not probed again
  after.Registers[1].Raz = "txt";
  after.Registers[2].Device = "/dev/ttyUSB0";  // KA2 on another device: another register
  Settings settings_after;
  settings_after.Time2Read = 500;
  EXPECT_EQ(DescribeChanges(before, settings_before, after, settings_after),
            "KA1 changed (Path, Raz), KA2 changed (Device), KA3 removed, Time2Read 1000 -> 500");
  std::vector<int> to_probe;
  CarryOver(before, &after, &to_probe);
  EXPECT_EQ(to_probe, std::vector<int>{2});
  EXPECT_EQ(after.Registers[1].Ident, "ident1");
  EXPECT_EQ(after.Registers[1].StartTime, 100);
  EXPECT_EQ(after.Registers[2].Ident, "");
  EXPECT_EQ(after.CurrentIndex, 1) << "register 3 is gone: the cycle begins again with 1";
  EXPECT_EQ(after.ArticleNumber, 7);

  State more = before;
  more.RegisterCount = 4;
  more.Registers[4].KANo = 9;
  more.Registers[4].ComNo = 4;
  EXPECT_EQ(DescribeChanges(before, settings_before, more, settings_before),
            "KA4 added (COM4 " + DevicePath(PortSpec{4, ""}) + " address 9)");
  EXPECT_EQ(DescribeChanges(before, settings_before, before, settings_before), "nothing changed");
}

TEST(AppReloadChanges, EveryValueOutOfRangeIsFoundWithItsLine) {
  struct Case {
    std::string ini;
    std::vector<std::string> errors;  // Describe() of each, in reading order
  };
  const Case cases[] = {
      {"[General]\nBrKA=2\n[KA1]\nKANo=300\nEndDelay=70000\n[KA2]\nComNo=-1\n",
       {"[KA1] KANo=300: Range check error (0..255)", "[KA1] EndDelay=70000: Range check error (0..65535)",
        "[KA2] ComNo=-1: Range check error (0..255)"}},
      // A section BrKA does not ask for is not read; a value that is no number gives the default.
      {"[General]\nBrKA=1\nTime2Read=abc\n[KA1]\nKANo=$FF\n[KA2]\nKANo=999\n", {}},
      {"[General]\nBrKA=11\nTime2Read=-5\n", {"[General] Time2Read=-5: Range check error (0..2147483647)",
                                              "[General] BrKA=11: Range check error (at most 10 registers, KA1..KA10)"}},
      {"[General]\nBrKA=1\n[KA1]\nEncoding=koi8\nEndDelay=99999\n",
       {"[KA1] EndDelay=99999: Range check error (0..65535)", "[KA1] Encoding=koi8: Range check error (auto, windows-1251 or utf-8)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const IniFile ini = IniFile::Parse(c.ini);
    std::vector<std::string> got;
    for (const ConfigRangeError& e : FindRangeErrors(ini)) got.push_back(e.Describe());
    EXPECT_EQ(got, c.errors);
    // They agree with loading: it raises exactly when there is one.
    State state;
    bool raised = false;
    try {
      LoadConfiguration(ini, state);
    } catch (const ConfigRangeError&) {
      raised = true;
    }
    EXPECT_EQ(raised, !c.errors.empty());
  }
  // Each names its line.
  const std::vector<ConfigRangeError> lines = FindRangeErrors(IniFile::Parse("[General]\nBrKA=1\n[KA1]\n\nKANo=256\n"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line(), 5);
}

}  // namespace
}  // namespace kestovar
