// The main window's timer and message loop (a message-only window: wine here has no desktop):
// the timer is off while a cycle runs, the next firing comes an interval after the last ended,
// and a stop, a false return or an exception ends the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/stop.h"
#include "portable_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

TEST(PlatformDesktopWin32, TheTimerFiresAnIntervalAfterEachCycleEnded) {
  auto stop = NewStopSignal();
  std::vector<int64_t> starts, ends;
  const int64_t t0 = SteadyMs();
  const WindowEnd end = RunMainWindow(true, 100, *stop, [&] {
    starts.push_back(SteadyMs() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a cycle longer than the interval
    ends.push_back(SteadyMs() - t0);
    return starts.size() < 3;
  });
  EXPECT_EQ(end, WindowEnd::kClosed);
  ASSERT_EQ(starts.size(), 3u);
  // Timer resolution on Windows is about 16 ms: allow for it, and for a loaded machine.
  EXPECT_GE(starts[0], 90);
  EXPECT_LT(starts[0], 400);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - ends[i - 1], 90) << i;  // never overlapping, never early
    EXPECT_LT(starts[i] - ends[i - 1], 400) << i;
  }
}

TEST(PlatformDesktopWin32, AStopEndsTheLoopAtOnce) {
  auto stop = NewStopSignal();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop->Request();
  });
  int cycles = 0;
  const int64_t t0 = SteadyMs();
  const WindowEnd end = RunMainWindow(true, 60'000, *stop, [&] { return ++cycles > 0; });
  const int64_t took = SteadyMs() - t0;
  stopper.join();
  EXPECT_EQ(end, WindowEnd::kStopped);
  EXPECT_EQ(cycles, 0);
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 1000);
}

TEST(PlatformDesktopWin32, IntervalZeroNeverFires) {
  auto stop = NewStopSignal();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop->Request();
  });
  int cycles = 0;
  EXPECT_EQ(RunMainWindow(true, 0, *stop, [&] { return ++cycles > 0; }), WindowEnd::kStopped);
  stopper.join();
  EXPECT_EQ(cycles, 0);
}

TEST(PlatformDesktopWin32, AnExceptionInACycleComesOutOfTheLoop) {
  auto stop = NewStopSignal();
  EXPECT_THROW(RunMainWindow(true, 10, *stop, []() -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The window is gone and a new one runs as before.
  int cycles = 0;
  EXPECT_EQ(RunMainWindow(true, 10, *stop, [&] { return ++cycles < 2; }), WindowEnd::kClosed);
  EXPECT_EQ(cycles, 2);
}

}  // namespace
}  // namespace kestovar
