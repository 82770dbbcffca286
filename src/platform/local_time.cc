// Eastern local time by the fixed rule EST5EDT,M4.1.0/2,M10.5.0/2, with the
// civil-calendar arithmetic done on day counts (proleptic Gregorian).
#include "platform/local_time.h"

#include <cstring>

namespace winnow {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kStandardOffset = 5 * 3600;  // west of UTC
constexpr int64_t kDaylightOffset = 4 * 3600;
// Far enough from the ends of int64_t that no sum below overflows, and the
// year still fits a 32-bit field.
constexpr int64_t kLimit = int64_t{1} << 55;

struct CivilDate {
  int64_t year;
  int32_t month;  // 1 to 12
  int32_t day;    // 1 to 31
};

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date; counted in 400-year eras that
// start on 1 March so that the leap day falls at the end.
int64_t daysFromCivil(int64_t year, int32_t month, int32_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 is March
  const int32_t day = static_cast<int32_t>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int32_t month = static_cast<int32_t>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 is Sunday; 1970-01-01 was a Thursday.
int64_t weekday(int64_t days) {
  const int64_t r = (days + 4) % 7;
  return r < 0 ? r + 7 : r;
}

// The instants (UTC) at which daylight time starts and ends in `year`.
int64_t daylightStart(int64_t year) {
  const int64_t april1 = daysFromCivil(year, 4, 1);
  const int64_t firstSunday = april1 + (7 - weekday(april1)) % 7;
  return firstSunday * kSecondsPerDay + 2 * 3600 + kStandardOffset;
}

int64_t daylightEnd(int64_t year) {
  const int64_t october31 = daysFromCivil(year, 10, 31);
  const int64_t lastSunday = october31 - weekday(october31);
  return lastSunday * kSecondsPerDay + 2 * 3600 + kDaylightOffset;
}

}  // namespace

bool easternLocalTime(int64_t time, LocalTime* out) {
  if (time <= -kLimit || time >= kLimit) return false;
  // Daylight time never spans a new year, so the year of standard time
  // picks the right pair of changes.
  const int64_t year = civilFromDays(floorDiv(time - kStandardOffset, kSecondsPerDay)).year;
  const bool dst = time >= daylightStart(year) && time < daylightEnd(year);
  const int64_t local = time - (dst ? kDaylightOffset : kStandardOffset);
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);
  out->year = static_cast<int32_t>(date.year - 1900);
  out->month = date.month - 1;
  out->day = date.day;
  out->hour = static_cast<int32_t>(secondOfDay / 3600);
  out->minute = static_cast<int32_t>(secondOfDay / 60 % 60);
  out->second = static_cast<int32_t>(secondOfDay % 60);
  out->isDst = dst ? 1 : 0;
  std::memcpy(out->zone, dst ? "EDT" : "EST", 4);
  return true;
}

}  // namespace winnow
