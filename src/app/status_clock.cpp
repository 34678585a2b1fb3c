#include "app/status_clock.h"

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
  return SleepUntilOrWoken(deadline_ms, -1) == SleepEnd::kDeadline;
}

SleepEnd StatusClock::SleepUntilOrWoken(int64_t deadline_ms, WakeHandles wake) {
  if (open_ports_ > 0) return inner_.SleepUntilOrWoken(deadline_ms, wake.first);
  for (;;) {
    if (request_.Take()) answer_();
    int64_t until = deadline_ms;
    if (chore_) {
      chore_();
      if (chore_every_ms_ > 0 && inner_.NowMs() < deadline_ms - chore_every_ms_) until = inner_.NowMs() + chore_every_ms_;
    }
    switch (inner_.SleepUntilOrWoken(until, WakeHandles(wake.first, request_.WaitHandle()))) {
      case SleepEnd::kDeadline:
        if (until != deadline_ms) break;  // a piece of a long sleep: the chore, then on
        return SleepEnd::kDeadline;
      case SleepEnd::kStopped: return SleepEnd::kStopped;
      case SleepEnd::kWoken: return SleepEnd::kWoken;
      case SleepEnd::kWokenSecond: break;  // a status request: take and answer it, then sleep on
    }
  }
}

std::unique_ptr<SerialPort> ExchangePorts::Open(const PortSpec& port_spec) {
  return std::make_unique<CountedPort>(inner_.Open(port_spec), clock_);
}

}  // namespace kestovar
