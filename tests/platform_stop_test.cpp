// The stop signal on the system clock: a request, a real SIGTERM and a deferral.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/stop.h"
#include "platform_test_support.h"

namespace kestovar {
namespace {

using testing::SteadyMs;

constexpr int64_t kLongSleepMs = 60'000;

bool HandleReadable(const StopSignal& stop) {
  pollfd fd{static_cast<int>(stop.WaitHandle()), POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(PlatformStop, RequestFromAnotherThreadCutsLongSleep) {
  auto stop = NewStopSignal();
  auto clock = NewSystemClock(*stop);
  EXPECT_FALSE(stop->Requested());
  EXPECT_FALSE(HandleReadable(*stop));

  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop->Request();
  });
  const int64_t t0 = SteadyMs();
  EXPECT_FALSE(clock->SleepUntil(clock->NowMs() + kLongSleepMs));
  const int64_t waited = SteadyMs() - t0;
  requester.join();

  EXPECT_GE(waited, 40);
  EXPECT_LT(waited, 500);
  EXPECT_TRUE(stop->Requested());
  // The handle stays signalled, so every later wait wakes at once too.
  EXPECT_TRUE(HandleReadable(*stop));
  const int64_t t1 = SteadyMs();
  EXPECT_FALSE(clock->SleepUntil(clock->NowMs() + kLongSleepMs));
  EXPECT_FALSE(clock->SleepUntil(clock->NowMs() + kLongSleepMs));
  EXPECT_LT(SteadyMs() - t1, 100);
}

// One test for the installed handlers: they are process-wide.
TEST(PlatformStop, SigtermWakesSleepThroughHandler) {
  {
    auto stop = InstallStopSignal();
    auto clock = NewSystemClock(*stop);
    for (int sig : {SIGTERM, SIGINT}) {
      struct sigaction now {};
      ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
      EXPECT_NE(now.sa_handler, SIG_DFL) << sig;
      EXPECT_NE(now.sa_handler, SIG_IGN) << sig;
    }
    EXPECT_FALSE(stop->Requested());

    // raise() in the other thread delivers the signal to that thread, so the sleeping thread can
    // only learn of it through the descriptor the handler writes.
    std::thread signaller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raise(SIGTERM);
    });
    const int64_t t0 = SteadyMs();
    EXPECT_FALSE(clock->SleepUntil(clock->NowMs() + kLongSleepMs));
    const int64_t waited = SteadyMs() - t0;
    signaller.join();
    EXPECT_GE(waited, 40);
    EXPECT_LT(waited, 500);
    EXPECT_TRUE(stop->Requested());
    EXPECT_TRUE(HandleReadable(*stop));
  }
  // Gone with the stop signal, the handlers stay caught by one that does nothing: a late signal
  // (this test's process would end by it otherwise) changes nothing.
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction after {};
    ASSERT_EQ(sigaction(sig, nullptr, &after), 0);
    EXPECT_NE(after.sa_handler, SIG_DFL) << sig;
    EXPECT_NE(after.sa_handler, SIG_IGN) << sig;  // an ignored signal would stay ignored in a child
    raise(sig);
  }
  // The next one takes them over.
  auto again = InstallStopSignal();
  raise(SIGTERM);
  EXPECT_TRUE(again->Requested());
}

TEST(PlatformStop, DeferralHoldsTheRequestUntilItEnds) {
  auto stop = NewStopSignal();
  auto clock = NewSystemClock(*stop);
  {
    StopDeferral deferral(*stop);
    EXPECT_TRUE(stop->Deferred());
    stop->Request();
    EXPECT_FALSE(stop->Requested());
    const int64_t t0 = clock->NowMs();
    EXPECT_TRUE(clock->SleepUntil(t0 + 30));
    EXPECT_GE(clock->NowMs() - t0, 30);
    {
      StopDeferral nested(*stop);
    }
    EXPECT_TRUE(stop->Deferred()) << "a nested deferral must not end the outer one";
    EXPECT_FALSE(stop->Requested());
  }
  EXPECT_FALSE(stop->Deferred());
  EXPECT_TRUE(stop->Requested());
  const int64_t t1 = SteadyMs();
  EXPECT_FALSE(clock->SleepUntil(clock->NowMs() + kLongSleepMs));
  EXPECT_LT(SteadyMs() - t1, 100);
}

}  // namespace
}  // namespace kestovar
