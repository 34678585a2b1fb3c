// The watchdog's pings: at half its interval through every sleep, however long the sleep.
#include <gtest/gtest.h>

#include <vector>

#include "app/watchdog_clock.h"
#include "virtual_clock.h"

namespace kestovar {
namespace {

TEST(AppWatchdogClock, ALongSleepKeepsPingingAtHalfTheInterval) {
  VirtualClock inner(1000);
  std::vector<int64_t> pings;
  WatchdogClock clock(inner, 3000, [&] { pings.push_back(inner.NowMs()); });
  // A 7.2 s wait (a pause stretched by 4.2, or the wait between cycles): a ping every 1.5 s.
  EXPECT_TRUE(clock.SleepUntil(8200));
  EXPECT_EQ(inner.NowMs(), 8200);
  EXPECT_EQ(pings, (std::vector<int64_t>{2500, 4000, 5500, 7000}));
  // Short sleeps ping only once one is due again.
  EXPECT_TRUE(clock.SleepUntil(8300));
  EXPECT_TRUE(clock.SleepUntil(8600));
  EXPECT_EQ(pings.size(), 5u);
  EXPECT_EQ(pings.back(), 8500);
}

TEST(AppWatchdogClock, WithoutAWatchdogSleepsPassThrough) {
  VirtualClock inner;
  int pings = 0;
  WatchdogClock clock(inner, 0, [&] { ++pings; });
  EXPECT_TRUE(clock.SleepUntil(1'000'000));
  EXPECT_EQ(pings, 0);
}

TEST(AppWatchdogClock, AStopEndsTheSleep) {
  VirtualClock inner;
  std::unique_ptr<StopSignal> stop = NewStopSignal();
  inner.SetStop(stop.get());
  inner.RequestStopAt(2600);
  std::vector<int64_t> pings;
  WatchdogClock clock(inner, 2000, [&] { pings.push_back(inner.NowMs()); });
  EXPECT_FALSE(clock.SleepUntil(10'000));
  EXPECT_EQ(inner.NowMs(), 2600);
  EXPECT_EQ(pings, (std::vector<int64_t>{1000, 2000}));
}

}  // namespace
}  // namespace kestovar
