#pragma once
// The local wall-clock time, for display only: every wait and every recorded moment stays on the
// monotonic clock.
#include <cstdint>
#include <string>

namespace kestovar {

// The local time of day "HH:MM:SS" (24-hour) as it was ms_ago milliseconds ago (negative: in the
// future); "??:??:??" when the system cannot tell.
std::string LocalTimeOfDay(int64_t ms_ago);

}  // namespace kestovar
