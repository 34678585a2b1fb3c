#include <cstdio>
#include <cstdlib>

#include "platform/wall_time.h"

namespace kestovar {

std::string FormatTimeStamp(const CivilTime& t, int utc_offset_minutes) {
  const int east = std::abs(utc_offset_minutes);
  char text[128];  // room for any int the format can be given
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.millisecond,
                utc_offset_minutes < 0 ? '-' : '+', east / 60, east % 60);
  return text;
}

}  // namespace kestovar
