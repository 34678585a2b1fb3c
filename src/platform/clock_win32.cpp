// The system clock on Windows: the steady clock, and sleeps that wait on the stop event, so a stop
// that lands just before a sleep still cuts it.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/stop.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

// The longest single wait: below INFINITE, so a far deadline is waited for in pieces.
constexpr int64_t kMaxWaitMs = 0x7FFF'FFFF;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class SystemClock : public Clock {
 public:
  explicit SystemClock(StopSignal& stop) : stop_(stop) {}

  int64_t NowMs() override { return SteadyMs(); }

  bool SleepUntil(int64_t deadline_ms) override {
    return SleepUntilOrWoken(deadline_ms, nullptr, 0, nullptr) == SleepEnd::kDeadline;
  }

  using Clock::SleepUntilOrWoken;
  SleepEnd SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                             size_t* woken) override {
    if (count > kMaxWakes) throw std::logic_error("too many handles for one sleep");
    for (;;) {
      if (stop_.Requested()) return SleepEnd::kStopped;
      const int64_t left = deadline_ms - SteadyMs();
      if (left <= 0) return SleepEnd::kDeadline;
      const DWORD wait = static_cast<DWORD>(left < kMaxWaitMs ? left : kMaxWaitMs);
      // The stop first, so that a stop wins when both are signalled.
      HANDLE handles[kMaxWakes + 1];
      size_t index_of[kMaxWakes + 1];  // the wake each handle stands for
      DWORD n = 0;
      const bool on_stop = !stop_.Deferred() && stop_.WaitHandle() != -1;
      if (on_stop) handles[n++] = reinterpret_cast<HANDLE>(stop_.WaitHandle());
      for (size_t k = 0; k < count; ++k) {
        if (wakes[k] == -1) continue;
        index_of[n] = k;
        handles[n++] = reinterpret_cast<HANDLE>(wakes[k]);
      }
      if (n == 0) {
        Sleep(wait);
        continue;
      }
      const DWORD r = WaitForMultipleObjects(n, handles, FALSE, wait);
      if (r == WAIT_FAILED) {
        throw std::runtime_error("cannot sleep: " + Win32Reason(GetLastError()));
      }
      if (r == WAIT_TIMEOUT) continue;  // the loop checks the time left (it may end a little early)
      // The stop event is never reset: once set, it stays so.
      if (on_stop && r == WAIT_OBJECT_0) return SleepEnd::kStopped;
      if (woken != nullptr) *woken = index_of[r - WAIT_OBJECT_0];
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
