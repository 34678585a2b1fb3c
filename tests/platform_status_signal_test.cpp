// The status request on POSIX: SIGUSR1 through the handler, the descriptor it signals, the
// system clock's sleep that also wakes on such a descriptor, and the status clock over it.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/status_clock.h"
#include "platform/clock.h"
#include "platform/status_signal.h"
#include "platform/stop.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

bool Readable(intptr_t handle) {
  pollfd fd{static_cast<int>(handle), POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

// One test for the installed handler: it is process-wide.
TEST(StatusSignal, SigusrOneIsOneRequestAndALateOneChangesNothing) {
  {
    auto request = InstallStatusSignal();
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    EXPECT_NE(now.sa_handler, SIG_IGN);
    EXPECT_THROW(InstallStatusSignal(), std::logic_error);

    EXPECT_FALSE(request->Take());
    EXPECT_FALSE(Readable(request->WaitHandle()));
    for (int k = 0; k < 3; ++k) raise(SIGUSR1);
    EXPECT_TRUE(Readable(request->WaitHandle()));
    EXPECT_TRUE(request->Take());
    EXPECT_FALSE(Readable(request->WaitHandle()));
    EXPECT_FALSE(request->Take());

    // A signal while another thread sleeps wakes that sleep through the descriptor.
    auto stop = NewStopSignal();
    auto clock = NewSystemClock(*stop);
    std::thread signaller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raise(SIGUSR1);
    });
    const int64_t t0 = SteadyMs();
    EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, request->WaitHandle()), SleepEnd::kWoken);
    signaller.join();
    EXPECT_LT(SteadyMs() - t0, 500);
    EXPECT_TRUE(request->Take());
  }
  // Still caught, by a handler that does nothing: a late SIGUSR1 does not end the process.
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &after), 0);
  EXPECT_NE(after.sa_handler, SIG_DFL);
  EXPECT_NE(after.sa_handler, SIG_IGN);
  raise(SIGUSR1);
  // Free again for the next one.
  EXPECT_NO_THROW(InstallStatusSignal());
}

TEST(StatusSignal, SleepWakesOnTheHandleButAStopWins) {
  auto stop = NewStopSignal();
  auto clock = NewSystemClock(*stop);
  auto request = NewStatusRequest();

  // No handle, or one never signalled: the deadline.
  int64_t t0 = SteadyMs();
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 50, -1), SleepEnd::kDeadline);
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 50, request->WaitHandle()), SleepEnd::kDeadline);
  EXPECT_GE(SteadyMs() - t0, 99);

  // Signalled already: at once, and again until its owner takes it.
  request->Request();
  t0 = SteadyMs();
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, request->WaitHandle()), SleepEnd::kWoken);
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, request->WaitHandle()), SleepEnd::kWoken);
  EXPECT_LT(SteadyMs() - t0, 100);
  // A plain sleep does not see it.
  EXPECT_TRUE(clock->SleepUntil(clock->NowMs() + 20));

  stop->Request();
  EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, request->WaitHandle()), SleepEnd::kStopped);
  {
    // While the stop is deferred the handle still wakes the sleep.
    StopDeferral hold(*stop);
    EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 60'000, request->WaitHandle()), SleepEnd::kWoken);
    EXPECT_TRUE(request->Take());
    EXPECT_EQ(clock->SleepUntilOrWoken(clock->NowMs() + 30, request->WaitHandle()), SleepEnd::kDeadline);
  }
}

TEST(StatusClock, RealSleepAnswersPromptlyAndStillEndsAtItsDeadline) {
  auto stop = NewStopSignal();
  auto inner = NewSystemClock(*stop);
  auto request = NewStatusRequest();
  std::vector<int64_t> answered_at;
  StatusClock clock(*inner, *request, [&] { answered_at.push_back(SteadyMs()); });

  const int64_t t0 = SteadyMs();
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    request->Request();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    request->Request();
  });
  // Wide bounds: the sanitizer build runs these tests four at a time.
  EXPECT_TRUE(clock.SleepUntil(clock.NowMs() + 1500));
  const int64_t slept = SteadyMs() - t0;
  asker.join();
  ASSERT_EQ(answered_at.size(), 2u);
  EXPECT_GE(answered_at[0] - t0, 40);
  EXPECT_LT(answered_at[0] - t0, 440);
  EXPECT_GE(answered_at[1] - t0, 440);
  EXPECT_LT(answered_at[1] - t0, 1400);
  // The answers neither cut the sleep nor stretched it.
  EXPECT_GE(slept, 1499);
  EXPECT_LT(slept, 2500);

  // A stop still ends a long sleep at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop->Request();
  });
  const int64_t t1 = SteadyMs();
  EXPECT_FALSE(clock.SleepUntil(clock.NowMs() + 60'000));
  stopper.join();
  EXPECT_LT(SteadyMs() - t1, 500);
}

}  // namespace
}  // namespace kestovar
