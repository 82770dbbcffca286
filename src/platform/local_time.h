// The system's default local time: the zone EST5EDT,M4.1.0/2,M10.5.0/2,
// computed by a pure function of standard C++ so that it never depends on
// the machine's zone files or on the process environment.
//
// Standard time is 5 hours west of UTC. Daylight time, one hour ahead,
// runs from the first Sunday of April at 02:00 standard time (07:00 UTC)
// to the last Sunday of October at 02:00 daylight time (06:00 UTC).
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace winnow {

// Converts seconds since 1970-01-01 00:00 UTC to Eastern local time by the
// rule above, every field of *out filled. False (and *out untouched) when
// the year would not fit the fields.
bool easternLocalTime(int64_t time, LocalTime* out);

}  // namespace winnow
