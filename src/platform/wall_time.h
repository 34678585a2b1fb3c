#pragma once
// The local wall-clock time, for display only: every wait and every recorded moment stays on the
// monotonic clock.
#include <cstdint>
#include <string>

namespace kestovar {

// The local time of day "HH:MM:SS" (24-hour) as it was ms_ago milliseconds ago (negative: in the
// future); "??:??:??" when the system cannot tell.
std::string LocalTimeOfDay(int64_t ms_ago);

// The local date and time now, "YYYY-MM-DD HH:MM:SS.mmm" (24-hour, milliseconds); the log's
// stamp. "0000-00-00 00:00:00.000" when the system cannot tell.
std::string LocalTimeStamp();

}  // namespace kestovar
