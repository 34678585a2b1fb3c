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
  // One moment, in UTC and in local time: the offset is their difference, summer time included.
  FILETIME utc{};
  GetSystemTimeAsFileTime(&utc);
  SYSTEMTIME utc_st{}, local_st{};
  FILETIME local{};
  if (!FileTimeToSystemTime(&utc, &utc_st) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc_st, &local_st) ||
      !SystemTimeToFileTime(&local_st, &local)) {
    return FormatTimeStamp(CivilTime{}, 0);
  }
  ULARGE_INTEGER u{}, l{};
  u.LowPart = utc.dwLowDateTime;
  u.HighPart = utc.dwHighDateTime;
  l.LowPart = local.dwLowDateTime;
  l.HighPart = local.dwHighDateTime;
  // 100 ns units; the local time lost the sub-millisecond part, so round to whole minutes.
  const int64_t diff = static_cast<int64_t>(l.QuadPart) - static_cast<int64_t>(u.QuadPart);
  const int64_t minute = int64_t{600'000'000};
  const int offset = static_cast<int>((diff + (diff < 0 ? -minute / 2 : minute / 2)) / minute);
  const CivilTime t{local_st.wYear, local_st.wMonth, local_st.wDay, local_st.wHour,
                    local_st.wMinute, local_st.wSecond, local_st.wMilliseconds};
  return FormatTimeStamp(t, offset);
}

}  // namespace kestovar
