#pragma once
// The local wall-clock time, for display only: every wait and every recorded moment stays on the
// monotonic clock.
#include <cstdint>
#include <string>

namespace kestovar {

// The local time of day "HH:MM:SS" (24-hour) as it was ms_ago milliseconds ago (negative: in the
// future); "??:??:??" when the system cannot tell.
std::string LocalTimeOfDay(int64_t ms_ago);

// The local date and time now with its offset from UTC, "YYYY-MM-DD HH:MM:SS.mmm +HH:MM"
// (24-hour, milliseconds); the log's stamp, which stays unambiguous across a change to or from
// summer time and between tills in different zones. "0000-00-00 00:00:00.000 +00:00" when the
// system cannot tell.
std::string LocalTimeStamp();

// A local date and time as LocalTimeStamp writes it.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// "YYYY-MM-DD HH:MM:SS.mmm +HH:MM": `t` and its offset east of UTC in minutes (west negative).
// Shared by both systems (wall_time.cpp).
std::string FormatTimeStamp(const CivilTime& t, int utc_offset_minutes);

}  // namespace kestovar
