#include "app/status_clock.h"

#include <stdexcept>

namespace kestovar {
namespace {

// Forwards to the port it holds and tells the clock when it goes.
class CountedPort : public SerialPort {
 public:
  CountedPort(std::unique_ptr<SerialPort> port, StatusClock& clock)
      : port_(std::move(port)), clock_(clock) {
    clock_.PortOpened();
  }
  ~CountedPort() override {
    port_.reset();  // closed before the clock hears of it
    clock_.PortClosed();
  }
  CountedPort(const CountedPort&) = delete;
  CountedPort& operator=(const CountedPort&) = delete;

  void Purge() override { port_->Purge(); }
  void Write(const uint8_t* data, size_t n) override { port_->Write(data, n); }
  size_t Read(uint8_t* buf, size_t cap) override { return port_->Read(buf, cap); }
  bool WaitReadable(int64_t timeout_ms) override { return port_->WaitReadable(timeout_ms); }

 private:
  std::unique_ptr<SerialPort> port_;
  StatusClock& clock_;
};

}  // namespace

bool StatusClock::SleepUntil(int64_t deadline_ms) {
  return SleepUntilOrWoken(deadline_ms, nullptr, 0, nullptr) == SleepEnd::kDeadline;
}

SleepEnd StatusClock::SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                                        size_t* woken) {
  if (open_ports_ > 0) return inner_.SleepUntilOrWoken(deadline_ms, wakes, count, woken);
  if (count + 1 > kMaxWakes) throw std::logic_error("too many handles for one sleep");
  // The request first, then the caller's handles.
  intptr_t all[kMaxWakes];
  all[0] = request_.WaitHandle();
  for (size_t k = 0; k < count; ++k) all[k + 1] = wakes[k];
  for (;;) {
    if (request_.Take()) answer_();
    int64_t until = deadline_ms;
    if (chore_) {
      chore_();
      if (chore_every_ms_ > 0 && inner_.NowMs() < deadline_ms - chore_every_ms_) until = inner_.NowMs() + chore_every_ms_;
    }
    size_t which = 0;
    const SleepEnd end = inner_.SleepUntilOrWoken(until, all, count + 1, &which);
    if (end == SleepEnd::kDeadline && until != deadline_ms) continue;  // a piece of a long sleep
    if (end != SleepEnd::kWoken) return end;
    if (which == 0) continue;  // take and answer it, then sleep on
    if (woken != nullptr) *woken = which - 1;
    return SleepEnd::kWoken;
  }
}

std::unique_ptr<SerialPort> ExchangePorts::Open(const PortSpec& port_spec) {
  return std::make_unique<CountedPort>(inner_.Open(port_spec), clock_);
}

}  // namespace kestovar
