// The timer loop on virtual time: when cycles start, that they never overlap, and how it ends.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestovar
