// Test support for local time: the zone a program sees with "TZ" unset,
// read by the C library directly and not through an Env, so that a test can
// say what a run must show in the machine's own zone, whatever zone the
// machine is in; and the POSIX "TZ" value of US Eastern time, which the
// tests whose expected bytes are Eastern times give explicitly.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace winnow::testing {

// US Eastern time by the rule of the years before 2007 (daylight time from
// the first Sunday of April to the last Sunday of October).
inline constexpr const char* kEasternZone = "EST5EDT,M4.1.0/2,M10.5.0/2";

// The local time of `time` as the C library reads it in the process's
// environment as it is now: with "TZ" unset, the machine's own zone
// (/etc/localtime; on Windows the system's time zone). Every field of *out
// is filled; the zone's name is the C library's abbreviation on POSIX
// systems, and on Windows, which keeps no abbreviations, the offset east
// of UTC ("+0900", "-0500"). False when the C library cannot convert it.
bool cLibraryLocalTime(int64_t time, LocalTime* out);

// The day number of a local date on the system's simplified calendar: 365
// for every year from 1980 up to its own, the lengths of the months before
// its month with February always 28, and its day of the month. Two dates'
// difference is the day count the retention rules compare.
int64_t simplifiedDayNumber(const LocalTime& date);

}  // namespace winnow::testing
