#pragma once
// The driver's clock: the system clock whose sleeps also answer status requests. The run loop's
// idle wait and every pause and clock wait between exchanges is such a sleep, so a request is
// answered promptly, in the program's own flow. Inside an exchange (a port open: the settle
// sleep between request and reply) a request waits for the next sleep outside it.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/serial.h"
#include "platform/status_signal.h"

namespace kestovar {

class StatusClock : public Clock {
 public:
  // Sleeps on `inner`, waking also on `request`; `answer` writes the status.
  StatusClock(Clock& inner, StatusRequest& request, std::function<void()> answer)
      : inner_(inner), request_(request), answer_(std::move(answer)) {}
  // The same, owning `inner` (a lane's clock). Several clocks may share one request: the one
  // that takes it answers.
  StatusClock(std::unique_ptr<Clock> inner, StatusRequest& request, std::function<void()> answer)
      : owned_(std::move(inner)), inner_(*owned_), request_(request), answer_(std::move(answer)) {}

  int64_t NowMs() override { return inner_.NowMs(); }

  // As inner.SleepUntil: true at the deadline, false when a stop cuts it short. Unless a port is
  // open, a request taken on entry or during the sleep runs `answer`, then the sleep goes on to
  // the same deadline, so the timing of what follows does not move.
  bool SleepUntil(int64_t deadline_ms) override;

  // As inner's, answering requests as SleepUntil does; kWoken only for one of `wakes`.
  using Clock::SleepUntilOrWoken;
  SleepEnd SleepUntilOrWoken(int64_t deadline_ms, const intptr_t* wakes, size_t count,
                             size_t* woken) override;

  // A chore of the program's own (the metrics file) run at every sleep outside an exchange, and
  // at least every every_ms: a longer sleep is cut into pieces, its deadline kept.
  void SetChore(std::function<void()> chore, int64_t every_ms) {
    chore_ = std::move(chore);
    chore_every_ms_ = every_ms;
  }

  // Counts the ports open now (ExchangePorts calls these).
  void PortOpened() { ++open_ports_; }
  void PortClosed() { --open_ports_; }

 private:
  std::unique_ptr<Clock> owned_;
  Clock& inner_;
  StatusRequest& request_;
  std::function<void()> answer_;
  std::function<void()> chore_;
  int64_t chore_every_ms_ = 0;
  int open_ports_ = 0;  // one lane's: only its own thread counts
};

// Opens ports through `inner` and tells `clock` while each is open.
class ExchangePorts : public SerialPorts {
 public:
  ExchangePorts(SerialPorts& inner, StatusClock& clock) : inner_(inner), clock_(clock) {}
  // The same, owning `inner`.
  ExchangePorts(std::unique_ptr<SerialPorts> inner, StatusClock& clock)
      : owned_(std::move(inner)), inner_(*owned_), clock_(clock) {}

  // As inner.Open; the port counts as open until its handle goes.
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override;

 private:
  std::unique_ptr<SerialPorts> owned_;
  SerialPorts& inner_;
  StatusClock& clock_;
};

}  // namespace kestovar
