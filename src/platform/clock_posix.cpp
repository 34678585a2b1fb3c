// The system clock on POSIX: CLOCK_MONOTONIC, and sleeps in ppoll on the stop descriptor, so a
// stop that lands just before a sleep still cuts it (a sleep that relies on EINTR would miss it).
// The deadline is a timerfd armed at it: ppoll's own timeout is given a slack of 0.1% of its
// length by the kernel, so a 4.2 s pause would end up to 4 ms late, and a receipt's pauses add up.
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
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
  // Without a timerfd (refused by the system) the sleeps fall back to ppoll's timeout.
  explicit SystemClock(StopSignal& stop)
      : stop_(stop), timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~SystemClock() override {
    if (timer_ >= 0) close(timer_);
  }
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  int64_t NowMs() override { return MonotonicNs() / kNsPerMs; }

  bool SleepUntil(int64_t deadline_ms) override {
    return SleepUntilOrWoken(deadline_ms, nullptr, 0, nullptr) == SleepEnd::kDeadline;
  }

  using Clock::SleepUntilOrWoken;
  SleepEnd SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                             size_t* woken) override {
    if (count > kMaxWakes) throw std::logic_error("too many handles for one sleep");
    const int64_t deadline_ns = DeadlineNs(deadline_ms);
    const bool timed = ArmTimer(deadline_ns);
    for (;;) {
      if (stop_.Requested()) return SleepEnd::kStopped;
      const int64_t left_ns = deadline_ns - MonotonicNs();
      if (left_ns <= 0) return SleepEnd::kDeadline;
      const timespec left{static_cast<time_t>(left_ns / kNsPerSec),
                          static_cast<long>(left_ns % kNsPerSec)};
      // The stop first, so that a stop wins when both are signalled.
      pollfd fds[kMaxWakes + 2];
      size_t index_of[kMaxWakes + 2];  // the wake each descriptor stands for
      nfds_t n = 0;
      const int stop_fd = static_cast<int>(stop_.WaitHandle());
      const bool on_stop = !stop_.Deferred() && stop_fd >= 0;
      if (on_stop) fds[n++] = pollfd{stop_fd, POLLIN, 0};
      const nfds_t wakes_at = n;
      for (size_t k = 0; k < count; ++k) {
        if (wakes[k] < 0) continue;
        index_of[n] = k;
        fds[n++] = pollfd{static_cast<int>(wakes[k]), POLLIN, 0};
      }
      const nfds_t wakes_end = n;
      if (timed) fds[n++] = pollfd{timer_, POLLIN, 0};
      const int r = ppoll(fds, n, timed ? nullptr : &left, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "cannot sleep");
      }
      if (r == 0) continue;  // the time is up: the loop returns kDeadline
      // The stop descriptor is never drained: once readable, it stays so.
      if (on_stop && fds[0].revents != 0) return SleepEnd::kStopped;
      for (nfds_t k = wakes_at; k < wakes_end; ++k) {
        if (fds[k].revents == 0) continue;
        if (woken != nullptr) *woken = index_of[k];
        return SleepEnd::kWoken;
      }
      // The timer fired (it stays readable until re-armed): the loop returns kDeadline.
    }
  }

 private:
  // Arms the timer to fire at deadline_ns (absolute; re-arming also clears an earlier expiry).
  // False when there is no timer or it cannot be armed: the sleep then uses ppoll's timeout.
  bool ArmTimer(int64_t deadline_ns) {
    if (timer_ < 0) return false;
    itimerspec at{};
    const int64_t ns = deadline_ns > 0 ? deadline_ns : 1;  // an all-zero time would disarm it
    at.it_value = timespec{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
    return timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
  }

  StopSignal& stop_;
  const int timer_;
};

}  // namespace

std::unique_ptr<Clock> NewSystemClock(StopSignal& stop) {
  return std::make_unique<SystemClock>(stop);
}

}  // namespace kestovar
