// The local wall-clock time on POSIX: CLOCK_REALTIME and localtime_r (the zone of TZ or
// /etc/localtime).
#include <time.h>

#include <cstdio>

#include "platform/wall_time.h"

namespace kestovar {

std::string LocalTimeOfDay(int64_t ms_ago) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return "??:??:??";
  const int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  // Far enough for any run; keeps the subtraction in range.
  constexpr int64_t kLimitMs = int64_t{1'000'000'000'000};
  if (ms_ago > kLimitMs) ms_ago = kLimitMs;
  if (ms_ago < -kLimitMs) ms_ago = -kLimitMs;
  // Seconds rounded down, also before 1970.
  const int64_t then_ms = now_ms - ms_ago;
  int64_t secs = then_ms / 1000;
  if (then_ms % 1000 < 0) --secs;
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return "??:??:??";
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string LocalTimeStamp() {
  timespec now{};
  tm local{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &local) == nullptr) {
    return FormatTimeStamp(CivilTime{}, 0);
  }
  const CivilTime t{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1'000'000)};
  // tm_gmtoff: seconds east of UTC at that moment, summer time included.
  return FormatTimeStamp(t, static_cast<int>(local.tm_gmtoff / 60));
}

}  // namespace kestovar
