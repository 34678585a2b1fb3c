// The Event Log source: RegisterEventSource and ReportEvent, and the source's key under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application.
#include <windows.h>

#include "kestovar_events.h"
#include "platform/event_log.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

// The last component has to match kEventSource: RegisterEventSourceA is given only that name, and
// the system looks it up under this log's key.
constexpr char kSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestovar";

// ReportEventA takes the type apart from the severity bits inside the message ID, so a new kind
// needs a case here and in EventMessageId, and the two must agree.
WORD TypeOf(EventKind kind) {
  switch (kind) {
    case EventKind::kStarted:
    case EventKind::kStopped: return EVENTLOG_INFORMATION_TYPE;
    case EventKind::kWarning: return EVENTLOG_WARNING_TYPE;
    case EventKind::kFailed:
    case EventKind::kError: return EVENTLOG_ERROR_TYPE;
  }
  return EVENTLOG_ERROR_TYPE;
}

}  // namespace

unsigned long EventMessageId(EventKind kind) {
  switch (kind) {
    case EventKind::kStarted: return KESTOVAR_EVENT_STARTED;
    case EventKind::kStopped: return KESTOVAR_EVENT_STOPPED;
    case EventKind::kFailed: return KESTOVAR_EVENT_FAILED;
    case EventKind::kError: return KESTOVAR_EVENT_ERROR;
    case EventKind::kWarning: return KESTOVAR_EVENT_WARNING;
  }
  return KESTOVAR_EVENT_ERROR;
}

// Success does not prove that InstallEventSource has run: for an unregistered name Windows still
// gives a handle, and the events go to the Application log without their message text.
std::unique_ptr<EventLog> EventLog::Open(std::string* error) {
  const HANDLE h = RegisterEventSourceA(nullptr, kEventSource);
  if (h == nullptr) {
    *error = "cannot open the Event Log source \"Kestovar\": " + Win32Reason(GetLastError());
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<EventLog>(new EventLog(h));
}

EventLog::~EventLog() { DeregisterEventSource(static_cast<HANDLE>(handle_)); }

bool EventLog::Write(EventKind kind, const std::string& text, std::string* error) {
  const char* strings[] = {text.c_str()};
  if (ReportEventA(static_cast<HANDLE>(handle_), TypeOf(kind), 0, EventMessageId(kind), nullptr, 1,
                   0, strings, nullptr)) {
    return true;
  }
  *error = "cannot write to the Event Log: " + Win32Reason(GetLastError());
  return false;
}

bool InstallEventSource(const std::string& message_file, std::string* error) {
  HKEY key = nullptr;
  // Opens the key if it exists, so installing again just overwrites both values. Writing under
  // HKEY_LOCAL_MACHINE normally takes administrator rights; without them r carries the refusal to
  // the check below.
  LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                           &key, nullptr);
  if (r == ERROR_SUCCESS) {
    // The bits are 1, 2 and 4, so the stored mask is 7.
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size counts the terminating null: a path of 20 characters is stored as 21 bytes.
    r = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(message_file.c_str()),
                       static_cast<DWORD>(message_file.size() + 1));
    if (r == ERROR_SUCCESS) {
      r = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                         sizeof types);
    }
    RegCloseKey(key);
  }
  if (r != ERROR_SUCCESS) {
    *error = "cannot register the Event Log source \"Kestovar\": " + Win32Reason(static_cast<DWORD>(r));
    return false;
  }
  return true;
}

bool RemoveEventSource(std::string* error) {
  const LONG r = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSourceKey);
  // A missing key counts as removed, so a repeated uninstall succeeds.
  if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) return true;
  *error = "cannot remove the Event Log source \"Kestovar\": " + Win32Reason(static_cast<DWORD>(r));
  return false;
}

}  // namespace kestovar
