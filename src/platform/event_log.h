#pragma once
// The Windows Event Log source "Kestovar": where the service's start, stop, errors and warnings
// go for Event Viewer and the monitoring that reads it. Its message table is a resource of the
// executable (packaging/windows/kestovar_events.mc). Windows only (event_log_win32.cpp).
#include <memory>
#include <string>

namespace kestovar {

inline constexpr char kEventSource[] = "Kestovar";

// What an event tells; its ID (1..5) and type in the Event Log.
enum class EventKind {
  kStarted,  // 1, information: the service polls (the driver's "started:" line)
  kStopped,  // 2, information: it ended the orderly way
  kFailed,   // 3, error: it ended with an exit code (78: its configuration)
  kError,    // 4, error: an error line
  kWarning,  // 5, warning: a warning line
};

// The full message ID of `kind` in the message table (severity bits included), as ReportEvent
// and FormatMessage take it.
unsigned long EventMessageId(EventKind kind);

class EventLog {
 public:
  // Opens the source; nullptr with *error set when the system refuses.
  static std::unique_ptr<EventLog> Open(std::string* error);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes one event with `text` as its insertion; false with *error set to the OS reason.
  bool Write(EventKind kind, const std::string& text, std::string* error);

 private:
  explicit EventLog(void* handle) : handle_(handle) {}
  void* handle_;
};

// Registers the source under the Application log, its messages in `message_file` (the
// executable's full path). False with *error.
bool InstallEventSource(const std::string& message_file, std::string* error);

// Removes the source's registration; true when it is gone (or was never there).
bool RemoveEventSource(std::string* error);

}  // namespace kestovar
