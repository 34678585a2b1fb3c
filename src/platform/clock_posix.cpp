// The system clock on POSIX: CLOCK_MONOTONIC, and sleeps in ppoll on the stop descriptor, so a
// stop that lands just before a sleep still cuts it (a sleep that relies on EINTR would miss it).
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "platform/clock.h"
#include "platform/stop.h"

namespace kestovar {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSec = 1'000'000'000;

int64_t MonotonicNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    throw std::system_error(errno, std::system_category(), "cannot read the monotonic clock");
  }
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// A millisecond deadline in nanoseconds, saturating instead of overflowing.
int64_t DeadlineNs(int64_t deadline_ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (deadline_ms >= kMax / kNsPerMs) return kMax;
  if (deadline_ms <= 0) return 0;
  return deadline_ms * kNsPerMs;
}

class SystemClock : public Clock {
 public:
  explicit SystemClock(StopSignal& stop) : stop_(stop) {}

  int64_t NowMs() override { return MonotonicNs() / kNsPerMs; }

  bool SleepUntil(int64_t deadline_ms) override {
    return SleepUntilOrWoken(deadline_ms, -1) == SleepEnd::kDeadline;
  }

  SleepEnd SleepUntilOrWoken(int64_t deadline_ms, intptr_t wake) override {
    const int64_t deadline_ns = DeadlineNs(deadline_ms);
    for (;;) {
      if (stop_.Requested()) return SleepEnd::kStopped;
      const int64_t left_ns = deadline_ns - MonotonicNs();
      if (left_ns <= 0) return SleepEnd::kDeadline;
      const timespec left{static_cast<time_t>(left_ns / kNsPerSec),
                          static_cast<long>(left_ns % kNsPerSec)};
      // The stop first, so that a stop wins when both are signalled.
      pollfd fds[2];
      nfds_t count = 0;
      const int stop_fd = static_cast<int>(stop_.WaitHandle());
      const bool on_stop = !stop_.Deferred() && stop_fd >= 0;
      if (on_stop) fds[count++] = pollfd{stop_fd, POLLIN, 0};
      if (wake >= 0) fds[count++] = pollfd{static_cast<int>(wake), POLLIN, 0};
      const int r = ppoll(fds, count, &left, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "cannot sleep");
      }
      if (r == 0) continue;  // the time is up: the loop returns kDeadline
      // The stop descriptor is never drained: once readable, it stays so.
      if (on_stop && fds[0].revents != 0) return SleepEnd::kStopped;
      return SleepEnd::kWoken;
    }
  }

 private:
  StopSignal& stop_;
};

}  // namespace

std::unique_ptr<Clock> NewSystemClock(StopSignal& stop) {
  return std::make_unique<SystemClock>(stop);
}

}  // namespace kestovar
