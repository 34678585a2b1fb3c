// The polling loop on a thread of its own (the Windows desktop's): the starting thread is free
// while the loop runs, a stop ends it, its end and its exception reach the joining thread. Also
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/loop_thread.h"
#include "app/run_loop.h"
#include "platform/clock.h"
#include "platform/stop.h"

namespace kestovar {
namespace {

TEST(AppLoopThread, TheLoopRunsBesideTheCallerUntilTheStop) {
  const std::unique_ptr<StopSignal> stop = NewStopSignal();
  const std::unique_ptr<Clock> clock = NewSystemClock(*stop);
  std::atomic<int> cycles{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{true};
  LoopThread worker([&] {
    return RunTimerLoop(*clock, [&] {
      if (std::this_thread::get_id() == caller) elsewhere = false;
      ++cycles;
      return CycleEnd::kOrderly;
    }, 5);
  });
  // The caller goes on (a window's messages) while cycles run.
  while (cycles.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(worker.Ended());
  stop->Request();
  EXPECT_EQ(worker.Join(), RunEnd::kStopped);
  EXPECT_TRUE(worker.Ended());
  EXPECT_TRUE(elsewhere.load());
  EXPECT_EQ(worker.Join(), RunEnd::kStopped);  // again: the same
}

TEST(AppLoopThread, TheLoopsExceptionIsRaisedWhereItIsJoined) {
  LoopThread worker([]() -> RunEnd { throw std::runtime_error("cannot create the main window"); });
  EXPECT_THROW(
      {
        try {
          worker.Join();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "cannot create the main window");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(worker.Ended());
}

}  // namespace
}  // namespace kestovar
