/*
 * Tracks the state reported to the service manager. Started reports running, a stop control moves
 * to stop pending and starts a thread that keeps raising the checkpoint, and Finished joins that
 * thread before reporting stopped. Reports go out with mu_ held, so the reporter must not call
 * back into this object.
 */
#include "platform/service.h"

#include <chrono>

namespace kestovar {

ServiceControl::ServiceControl(Reporter report, std::function<void()> on_stop)
    : report_(std::move(report)), on_stop_(std::move(on_stop)) {}

ServiceControl::~ServiceControl() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    finished_ = true;
    changed_.notify_all();
  }
  // Joined with mu_ released, because Tick needs it to wake and see finished_.
  if (ticker_.joinable()) ticker_.join();
}

void ServiceControl::ReportLocked() {
  ++current_.checkpoint;
  report_(current_);
}

void ServiceControl::Started() {
  std::lock_guard<std::mutex> hold(mu_);
  current_ = ServiceReport{};
  current_.wait_hint_ms = kStopWaitHintMs;
  report_(current_);
  current_ = ServiceReport{};
  current_.state = ServiceState::kRunning;
  current_.accepts_stop = true;
  report_(current_);
}

uint32_t ServiceControl::Control(uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown: {
      {
        std::lock_guard<std::mutex> hold(mu_);
        // A repeated stop starts no second thread: assigning over a joinable ticker_ would
        // terminate the process.
        if (finished_ || current_.state == ServiceState::kStopPending) return 0;
        current_.state = ServiceState::kStopPending;
        current_.accepts_stop = false;
        current_.checkpoint = 0;
        current_.wait_hint_ms = kStopWaitHintMs;
        ReportLocked();
        ticker_ = std::thread([this] { Tick(); });
      }
      // Runs without mu_, so the callback may call Finished.
      on_stop_();
      return 0;
    }
    case kControlInterrogate: {
      std::lock_guard<std::mutex> hold(mu_);
      report_(current_);
      return 0;
    }
    default:
      return kNotImplemented;
  }
}

void ServiceControl::Tick() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!changed_.wait_for(lock, std::chrono::milliseconds(kTickMs), [this] { return finished_; })) {
    ReportLocked();
  }
}

void ServiceControl::Finished(int exit_code) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    finished_ = true;
    changed_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> hold(mu_);
  current_ = ServiceReport{};
  current_.state = ServiceState::kStopped;
  // Exit code 78 is reported as win32_exit 1066 with service_exit 78.
  if (exit_code != 0) {
    current_.win32_exit = kServiceSpecific;
    current_.service_exit = static_cast<uint32_t>(exit_code);
  }
  report_(current_);
}

}  // namespace kestovar
