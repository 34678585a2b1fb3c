// The local wall-clock time on Windows: the system time moved back, turned into local time.
#include <windows.h>

#include <cstdio>

#include "platform/wall_time.h"

namespace kestovar {

std::string LocalTimeOfDay(int64_t ms_ago) {
  constexpr int64_t kLimitMs = int64_t{1'000'000'000'000};  // far enough for any run
  if (ms_ago > kLimitMs) ms_ago = kLimitMs;
  if (ms_ago < -kLimitMs) ms_ago = -kLimitMs;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t{};
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<ULONGLONG>(ms_ago * 10'000);  // 100 ns units
  FILETIME then{};
  then.dwLowDateTime = t.LowPart;
  then.dwHighDateTime = t.HighPart;
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&then, &local) || !FileTimeToSystemTime(&local, &st)) return "??:??:??";
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", st.wHour, st.wMinute, st.wSecond);
  return text;
}

std::string LocalTimeStamp() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth,
                st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

}  // namespace kestovar
