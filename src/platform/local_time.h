// The civil calendar of the system and local time in any zone a POSIX "TZ"
// value describes, computed by pure functions of standard C++ so that they
// never depend on the machine's zone files or on the process environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace winnow {

// The one civil calendar of the system (proleptic Gregorian): the number
// of days from 1970-01-01 to year-month-day, negative before it. month is
// 1 to 12; a day past the month's end counts on into the next.
int64_t daysFromCivil(int64_t year, int32_t month, int32_t day);

// The seconds since 1970-01-01 00:00 that a local reading shows, counted as
// if the reading were UTC: the difference to the instant it was taken of
// is the zone's offset east of UTC.
inline int64_t secondsOfReading(const LocalTime& t) {
  return ((daysFromCivil(int64_t{t.year} + 1900, t.month + 1, t.day) * 24 + t.hour) * 60 +
          t.minute) *
             60 +
         t.second;
}

// A zone as a POSIX "TZ" value gives it: "STDoffset[DST[offset][,start[/time],end[/time]]]",
// for example "EST5EDT,M4.1.0/2,M10.5.0/2", "CET-1CEST,M3.5.0,M10.5.0/3",
// "UTC0" or "<+0530>-5:30". Offsets count west of UTC; a daylight zone
// without an offset is one hour ahead of standard time, and one without
// rules changes as "M3.2.0,M11.1.0" (the United States since 2007), as the
// GNU C library has it. The C runtime of Windows reads only the names and
// the offsets of such a value, so the platform layer of Windows reads it
// with this.
struct PosixTimeZone {
  // The rule of one change: a day of the year and the local time of day.
  struct Change {
    enum class Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay } kind = Kind::kMonthWeekDay;
    int32_t day = 0;      // Jn: 1 to 365; n: 0 to 365; Mm.w.d: d, 0 (Sunday) to 6
    int32_t month = 0;    // Mm.w.d: 1 to 12
    int32_t week = 0;     // Mm.w.d: 1 to 5, 5 is the last
    int64_t time = 7200;  // seconds after local midnight (-167 to 167 hours)
  };
  std::string standardName;
  std::string daylightName;  // empty: no daylight time
  int64_t standardWest = 0;  // seconds west of UTC
  int64_t daylightWest = 0;
  Change start;
  Change end;
};

// Parses a TZ value as above (a leading ':' or anything else fails).
bool parsePosixTimeZone(std::string_view text, PosixTimeZone* zone);

// Converts seconds since 1970-01-01 00:00 UTC to local time in `zone`.
// False (and *out untouched) when the year would not fit the fields.
bool posixZoneLocalTime(const PosixTimeZone& zone, int64_t time, LocalTime* out);

}  // namespace winnow
