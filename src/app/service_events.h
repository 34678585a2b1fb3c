#pragma once
// What the Windows service tells the Event Log, for Event Viewer and the monitoring and log
// forwarding that read it: its start, its end (with why it ended, when it failed), every error
// line and every warning. Its other lines (receipts registered, registers answering) stay in the
// log file. Platform-neutral, so the rules are tested everywhere; the shell writes the events.
#include <functional>
#include <string>

#include "jobs/report.h"
#include "platform/event_log.h"
#include "platform/mutex.h"

namespace kestovar {

class ServiceEvents {
 public:
  // Where each event goes (the Event Log source, in the Windows shell).
  using Sink = std::function<void(EventKind kind, const std::string& text)>;

  explicit ServiceEvents(Sink sink) : sink_(std::move(sink)) {}

  // A line the driver wrote, of `kind`: errors and reasons for a failed receipt are error events,
  // warnings warning events, the "started:" line the start event; other lines are no event, and
  // the "stopped" line is kept for the end.
  void Line(const std::string& text, LineKind kind) EXCLUDES(mu_);

  // The driver ended with `exit_code`: the one event of the end. 0 after a start: the driver's
  // "stopped" line; 0 without one: it never polled, as another copy holds the single-instance
  // lock (a warning). Any other code: a failure naming it (78: the configuration, which the error
  // before says how to mend; the service is not restarted).
  void Ended(int exit_code) EXCLUDES(mu_);

 private:
  const Sink sink_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  std::string stopped_ GUARDED_BY(mu_);  // the driver's "stopped" line, once written
};

}  // namespace kestovar
