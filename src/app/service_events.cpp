/*
 * Sorts the driver's lines into events and, at the end, picks one closing event from what those
 * lines showed. Line records the start and the stop text under mu_, and Ended reads them, so Ended
 * has to follow the last Line. The sink is called without the lock held, so a slow sink does not
 * block other callers on it.
 */
#include "app/service_events.h"

namespace kestovar {
namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Has to equal kExitConfig in program.h, or Ended gives the wrong reason.
constexpr int kExitConfigError = 78;

}  // namespace

void ServiceEvents::Line(const std::string& text, LineKind kind) {
  switch (kind) {
    case LineKind::kError:
    case LineKind::kReason:
      sink_(EventKind::kError, text);
      return;
    case LineKind::kWarning:
      sink_(EventKind::kWarning, text);
      return;
    case LineKind::kNotice:
      break;
  }
  // The healthy driver's own lines (driver_lines.h): only its start and its stop are events.
  if (StartsWith(text, "kestovar: started: ")) {
    {
      MutexLock hold(mu_);
      started_ = true;
    }
    sink_(EventKind::kStarted, text);
  } else if (StartsWith(text, "kestovar: stopped")) {
    // Kept without an event, because Ended sends it once the exit code is known; a later such line
    // replaces it.
    MutexLock hold(mu_);
    stopped_ = text;
  }
}

void ServiceEvents::Ended(int exit_code) {
  bool started = false;
  std::string stopped;
  {
    MutexLock hold(mu_);
    started = started_;
    stopped = stopped_;
  }
  // The stop text is tested first, so it is used even when no start was seen.
  if (exit_code == 0) {
    if (!stopped.empty()) {
      sink_(EventKind::kStopped, stopped);
    } else if (!started) {
      sink_(EventKind::kWarning,
            "kestovar: the service ended without polling: another copy of kestovar runs (it holds "
            "the single-instance lock, the named mutex \"Kestovar\" or \"Global\\Kestovar\")");
    } else {
      sink_(EventKind::kStopped, "kestovar: the service stopped");
    }
    return;
  }
  // Code 1, for example, ends in "exit code 1 (the error before says why)".
  std::string why = exit_code == kExitConfigError
                        ? "a configuration error: the error before says what to mend; the service "
                          "is not restarted until it is started again"
                        : "the error before says why";
  sink_(EventKind::kFailed, "kestovar: the service stopped with the exit code " +
                                std::to_string(exit_code) + " (" + why + ")");
}

}  // namespace kestovar
