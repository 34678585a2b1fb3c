// The Event Log source: the executable's message table renders every event as Event Viewer
// would, and the source is registered, written to and removed. (Wine keeps no events: reading
// them back in Event Viewer is a step of docs/windows-checklist.md.)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/event_log.h"
#include "platform/process.h"

namespace kestovar {
namespace {

constexpr char kSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestovar";

const EventKind kAll[] = {EventKind::kStarted, EventKind::kStopped, EventKind::kFailed,
                          EventKind::kError, EventKind::kWarning};

std::string DriverExe() { return ExecutableDir() + "kestovar.exe"; }

TEST(PlatformEventLogWin32, TheExecutableRendersEveryEventWithItsType) {
  const HMODULE exe = LoadLibraryExA(DriverExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr) << DriverExe();
  struct Case {
    EventKind kind;
    unsigned id;         // what Event Viewer shows as the event ID
    unsigned severity;   // 1 information, 2 warning, 3 error
  } cases[] = {{EventKind::kStarted, 1, 1}, {EventKind::kStopped, 2, 1}, {EventKind::kFailed, 3, 3},
               {EventKind::kError, 4, 3}, {EventKind::kWarning, 5, 2}};
  const std::string line = "kestovar: KA1 (COM3): cannot open the port: Access is denied";
  for (const Case& c : cases) {
    const unsigned long id = EventMessageId(c.kind);
    EXPECT_EQ(id & 0xFFFF, c.id);
    EXPECT_EQ(id >> 30, c.severity) << c.id;
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, exe,
                                   id, 0, text, sizeof text, reinterpret_cast<va_list*>(args));
    ASSERT_GT(n, 0u) << "no message " << c.id << ": error " << GetLastError();
    EXPECT_EQ(std::string(text, n), line + "\r\n") << c.id;
  }
  FreeLibrary(exe);
}

// The registry value `name` of the source's key; empty when missing.
std::string SourceValue(const char* name, DWORD* type) {
  char buf[MAX_PATH * 2] = {};
  DWORD size = sizeof buf;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kSourceKey, name, RRF_RT_ANY | RRF_NOEXPAND, type, buf, &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  return std::string(buf, size);
}

TEST(PlatformEventLogWin32, TheSourceIsRegisteredWrittenAndRemoved) {
  DWORD type = 0;
  const std::string before = SourceValue("EventMessageFile", &type);
  std::string error;
  ASSERT_TRUE(InstallEventSource(DriverExe(), &error)) << error;
  EXPECT_EQ(SourceValue("EventMessageFile", &type), DriverExe() + '\0');
  EXPECT_EQ(type, DWORD{REG_EXPAND_SZ});
  const std::string types = SourceValue("TypesSupported", &type);
  ASSERT_EQ(types.size(), sizeof(DWORD));
  EXPECT_EQ(type, DWORD{REG_DWORD});
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(types.data()), DWORD{7});  // error, warning, information

  const std::unique_ptr<EventLog> log = EventLog::Open(&error);
  ASSERT_NE(log, nullptr) << error;
  for (const EventKind kind : kAll) {
    EXPECT_TRUE(log->Write(kind, "kestovar: a line of the test", &error)) << error;
  }

  ASSERT_TRUE(RemoveEventSource(&error)) << error;
  EXPECT_EQ(SourceValue("EventMessageFile", &type), "");
  EXPECT_TRUE(RemoveEventSource(&error)) << "a source that is gone is no failure: " << error;
  // A source registered before the test (an installed driver) is put back.
  if (!before.empty()) InstallEventSource(before.substr(0, before.find('\0')), &error);
}

}  // namespace
}  // namespace kestovar
