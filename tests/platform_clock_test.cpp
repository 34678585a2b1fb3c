// The system clock: real sleeps reach their deadline, no sooner.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/stop.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

// SleepUntil takes an absolute time on the clock's own scale, so the deadline is built from NowMs
// and not from SteadyMs.
TEST(PlatformClock, SleepReachesItsDeadline) {
  auto stop = NewStopSignal();
  auto clock = NewSystemClock(*stop);
  const int64_t start = clock->NowMs();
  const int64_t t0 = SteadyMs();
  EXPECT_TRUE(clock->SleepUntil(start + 50));
  EXPECT_GE(clock->NowMs(), start + 50);
  EXPECT_GE(SteadyMs() - t0, 49);  // the two clocks round their milliseconds apart
  EXPECT_LT(SteadyMs() - t0, 1000);
}

TEST(PlatformClock, PastDeadlineReturnsAtOnce) {
  auto stop = NewStopSignal();
  auto clock = NewSystemClock(*stop);
  const int64_t t0 = SteadyMs();
  EXPECT_TRUE(clock->SleepUntil(clock->NowMs()));
  EXPECT_TRUE(clock->SleepUntil(clock->NowMs() - 1000));
  // The extreme value matters because subtracting a positive current time from it would overflow a
  // signed 64-bit number.
  EXPECT_TRUE(clock->SleepUntil(std::numeric_limits<int64_t>::min()));
  EXPECT_LT(SteadyMs() - t0, 500);  // returns at once; loose for loaded machines
}

TEST(PlatformClock, FarDeadlineStillWakesOnStop) {
  auto stop = NewStopSignal();
  auto clock = NewSystemClock(*stop);
  // The thread uses the stop signal by reference, so it must be joined before the signal is
  // destroyed.
  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop->Request();
  });
  const int64_t t0 = SteadyMs();
  // False means the stop cut the sleep short; true is kept for a deadline that was reached.
  EXPECT_FALSE(clock->SleepUntil(std::numeric_limits<int64_t>::max()));
  requester.join();
  EXPECT_LT(SteadyMs() - t0, 500);
}

}  // namespace
}  // namespace kestovar
