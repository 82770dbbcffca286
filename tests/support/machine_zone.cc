// Test support for local time: the C library's reading of the zone, and
// the simplified calendar's day numbers, written apart from the system's
// own code so that they can check it.
#include "support/machine_zone.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace winnow::testing {

bool cLibraryLocalTime(int64_t time, LocalTime* out) {
  const time_t t = static_cast<time_t>(time);
  if (static_cast<int64_t>(t) != time) return false;
  struct tm tm = {};
#ifdef _WIN32
  _tzset();
  if (_localtime64_s(&tm, &t) != 0) return false;
#else
  tzset();
  if (localtime_r(&t, &tm) == nullptr) return false;
#endif
  LocalTime r;
  r.year = tm.tm_year;
  r.month = tm.tm_mon;
  r.day = tm.tm_mday;
  r.hour = tm.tm_hour;
  r.minute = tm.tm_min;
  r.second = tm.tm_sec;
  r.isDst = tm.tm_isdst > 0 ? 1 : 0;
#ifdef _WIN32
  // The reading's offset: the civil days of both readings told apart by
  // the C runtime itself (a UTC reading of the same time).
  struct tm universal = {};
  if (_gmtime64_s(&universal, &t) != 0) return false;
  const int64_t dayShift = tm.tm_year != universal.tm_year
                               ? (tm.tm_year > universal.tm_year ? 1 : -1)
                               : tm.tm_yday - universal.tm_yday;
  const int64_t east =
      dayShift * 1440 + (tm.tm_hour - universal.tm_hour) * 60 + (tm.tm_min - universal.tm_min);
  const int64_t magnitude = east < 0 ? -east : east;
  std::snprintf(r.zone, sizeof r.zone, "%c%02d%02d", east < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60 % 100), static_cast<int>(magnitude % 60));
#else
  if (tm.tm_zone != nullptr) std::snprintf(r.zone, sizeof r.zone, "%s", tm.tm_zone);
#endif
  *out = r;
  return true;
}

int64_t simplifiedDayNumber(const LocalTime& date) {
  static const int64_t kMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t year = int64_t{date.year} + 1900;
  int64_t days = year > 1980 ? 365 * (year - 1980) : 0;
  for (int32_t m = 0; m < date.month && m < 12; ++m) days += kMonthLengths[m];
  return days + date.day;
}

}  // namespace winnow::testing
