// The timer loop on virtual time: when cycles start, that they never overlap, and how it ends.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "app/run_loop.h"
#include "jobs/cycle.h"
#include "platform/stop.h"
#include "virtual_clock.h"

namespace kestovar {
namespace {

struct LoopRig {
  LoopRig() { clock.SetStop(stop.get()); }

  // A cycle that takes `duration` ms and ends with the next of `ends` (then orderly).
  CycleRunner Cycle(int64_t duration, std::vector<CycleEnd> ends = {}) {
    return [this, duration, ends] {
      starts.push_back(clock.NowMs());
      clock.AdvanceTo(clock.NowMs() + duration);
      const size_t k = starts.size() - 1;
      return k < ends.size() ? ends[k] : CycleEnd::kOrderly;
    };
  }

  std::unique_ptr<StopSignal> stop = NewStopSignal();
  VirtualClock clock{10'000};
  std::vector<int64_t> starts;
};

TEST(AppRunLoop, EachCycleStartsTime2ReadAfterTheLastEnded) {
  LoopRig rig;
  rig.clock.RequestStopAt(15'000);
  // Cycles of 300 ms: the second one starts 1000 ms after the first ended, not after it began;
  // the stop lands inside the fourth, and the loop ends without waiting out its interval.
  EXPECT_EQ(RunTimerLoop(rig.clock, rig.Cycle(300), 1000), RunEnd::kStopped);
  EXPECT_EQ(rig.starts, (std::vector<int64_t>{11'000, 12'300, 13'600, 14'900}));
  EXPECT_EQ(rig.clock.NowMs(), 15'000);
}

TEST(AppRunLoop, ACycleEndedByAnErrorDoesNotEndTheLoop) {
  LoopRig rig;
  rig.clock.RequestStopAt(13'500);
  EXPECT_EQ(RunTimerLoop(rig.clock, rig.Cycle(100, {CycleEnd::kError, CycleEnd::kError}), 1000),
            RunEnd::kStopped);
  EXPECT_EQ(rig.starts, (std::vector<int64_t>{11'000, 12'100, 13'200}));
}

TEST(AppRunLoop, ACycleEndedByTheStopEndsTheLoop) {
  LoopRig rig;
  EXPECT_EQ(RunTimerLoop(rig.clock, rig.Cycle(50, {CycleEnd::kOrderly, CycleEnd::kStopped}), 500),
            RunEnd::kStopped);
  EXPECT_EQ(rig.starts, (std::vector<int64_t>{10'500, 11'050}));
  EXPECT_EQ(rig.clock.NowMs(), 11'100);
}

TEST(AppRunLoop, Time2ReadZeroNeverPollsAndWaitsForTheStop) {
  LoopRig rig;
  rig.clock.RequestStopAt(99'000);
  EXPECT_EQ(RunTimerLoop(rig.clock, rig.Cycle(10), 0), RunEnd::kStopped);
  EXPECT_TRUE(rig.starts.empty());
  EXPECT_EQ(rig.clock.NowMs(), 99'000);
}

TEST(AppRunLoop, AStopBeforeTheFirstCycle) {
  LoopRig rig;
  rig.stop->Request();
  EXPECT_EQ(RunTimerLoop(rig.clock, rig.Cycle(10), 1000), RunEnd::kStopped);
  EXPECT_TRUE(rig.starts.empty());
  EXPECT_EQ(rig.clock.NowMs(), 10'000);
}

TEST(AppRunLoop, OnceRunsOneCycleAtOnce) {
  const std::pair<CycleEnd, RunEnd> cases[] = {
      {CycleEnd::kOrderly, RunEnd::kOnceOrderly},
      {CycleEnd::kError, RunEnd::kOnceError},
      {CycleEnd::kStopped, RunEnd::kStopped},
  };
  for (const auto& [cycle_end, run_end] : cases) {
    LoopRig rig;
    EXPECT_EQ(RunOnce(rig.Cycle(20, {cycle_end})), run_end);
    EXPECT_EQ(rig.starts, std::vector<int64_t>{10'000});
  }
}

// Virtual time whose sleeps a scripted wake can end: at each listed time its handle is signalled
// (until taken), and a sleep that waits on it ends there.
class WakingClock : public Clock {
 public:
  explicit WakingClock(VirtualClock& inner) : inner_(inner) {}
  int64_t NowMs() override { return inner_.NowMs(); }
  bool SleepUntil(int64_t deadline_ms) override { return inner_.SleepUntil(deadline_ms); }
  using Clock::SleepUntilOrWoken;
  SleepEnd SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count, size_t* woken) override {
    for (size_t k = 0; k < count; ++k) {
      if (wakes[k] != kHandle || signals.empty() || signals.begin()->first > deadline_ms) continue;
      if (!inner_.AdvanceTo(signals.begin()->first)) return SleepEnd::kStopped;
      if (woken != nullptr) *woken = k;
      return SleepEnd::kWoken;
    }
    return inner_.SleepUntil(deadline_ms) ? SleepEnd::kDeadline : SleepEnd::kStopped;
  }

  static constexpr intptr_t kHandle = 7;
  std::map<int64_t, bool> signals;  // time -> whether what arrives then is a drop

 private:
  VirtualClock& inner_;
};

// A wake whose events come from the clock's script.
class ScriptedWake : public CycleWake {
 public:
  explicit ScriptedWake(WakingClock& clock) : clock_(clock) {}
  void Arm() override { arms.push_back(clock_.NowMs()); }
  intptr_t WaitHandle() override { return WakingClock::kHandle; }
  bool Take() override {
    bool drop = false;
    while (!clock_.signals.empty() && clock_.signals.begin()->first <= clock_.NowMs()) {
      drop = drop || clock_.signals.begin()->second;
      clock_.signals.erase(clock_.signals.begin());
    }
    return drop;
  }
  std::vector<int64_t> arms;

 private:
  WakingClock& clock_;
};

TEST(AppRunLoopWake, ADropStartsTheCycleAtOnceAndTheNextIntervalCountsFromItsEnd) {
  LoopRig rig;
  WakingClock clock(rig.clock);
  ScriptedWake wake(clock);
  // 10'300: a drop, the cycle at once. The next wait runs to its deadline (11'500). In the
  // third, 11'900 brings something that is no receipt (another file, the cycle's own event): it
  // waits on, and the drop at 12'100 starts the cycle. The stop lands in the fifth wait.
  clock.signals = {{10'300, true}, {11'900, false}, {12'100, true}};
  rig.clock.RequestStopAt(14'000);
  EXPECT_EQ(RunTimerLoop(clock, rig.Cycle(200), 1000, &wake), RunEnd::kStopped);
  EXPECT_EQ(rig.starts, (std::vector<int64_t>{10'300, 11'500, 12'100, 13'300}));
  // Armed before every wait, the one the stop cut included.
  EXPECT_EQ(wake.arms, (std::vector<int64_t>{10'000, 10'500, 11'700, 12'300, 13'500}));
  EXPECT_EQ(rig.clock.NowMs(), 14'000);
}

TEST(AppRunLoopWake, ANeverPollingDriverDoesNotPollOnADrop) {
  LoopRig rig;
  WakingClock clock(rig.clock);
  ScriptedWake wake(clock);
  clock.signals = {{10'100, true}};
  rig.clock.RequestStopAt(20'000);
  EXPECT_EQ(RunTimerLoop(clock, rig.Cycle(10), 0, &wake), RunEnd::kStopped);
  EXPECT_TRUE(rig.starts.empty());
}

}  // namespace
}  // namespace kestovar
