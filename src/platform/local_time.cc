// Local time in any zone a POSIX TZ value describes, with the
// civil-calendar arithmetic done on day counts (proleptic Gregorian).
#include "platform/local_time.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace winnow {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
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

}  // namespace

// Counted in 400-year eras that start on 1 March, so that the leap day
// falls at the end of each year of the count.
int64_t daysFromCivil(int64_t year, int32_t month, int32_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

namespace {

// Fills *out from a local time in seconds since 1970 (as if UTC).
void fillLocal(int64_t local, bool dst, std::string_view zone, LocalTime* out) {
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
  std::memset(out->zone, 0, sizeof out->zone);
  std::memcpy(out->zone, zone.data(), std::min(zone.size(), sizeof out->zone - 1));
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The day (since 1970) on which a change falls in `year`.
int64_t changeDay(const PosixTimeZone::Change& change, int64_t year) {
  using Kind = PosixTimeZone::Change::Kind;
  const int64_t january1 = daysFromCivil(year, 1, 1);
  switch (change.kind) {
    case Kind::kJulianNoLeap:
      // 1 to 365, 29 February never counted.
      return january1 + change.day - 1 + (isLeapYear(year) && change.day >= 60 ? 1 : 0);
    case Kind::kZeroBasedDay:
      return january1 + change.day;
    case Kind::kMonthWeekDay: {
      const int64_t first = daysFromCivil(year, change.month, 1);
      int64_t day = first + (change.day - weekday(first) + 7) % 7 + int64_t{7} * (change.week - 1);
      const int64_t nextMonth = change.month == 12 ? daysFromCivil(year + 1, 1, 1)
                                                   : daysFromCivil(year, change.month + 1, 1);
      while (day >= nextMonth) day -= 7;  // week 5: the last such day
      return day;
    }
  }
  return january1;
}

// A parser over the TZ text; every step answers false on what it cannot read.
class ZoneText {
 public:
  explicit ZoneText(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // Three or more letters, or anything but '>' between '<' and '>'.
  bool name(std::string* out) {
    const size_t begin = pos_;
    if (take('<')) {
      while (pos_ < text_.size() && text_[pos_] != '>') ++pos_;
      if (pos_ == text_.size()) return false;
      *out = std::string(text_.substr(begin + 1, pos_ - begin - 1));
      ++pos_;
    } else {
      while (pos_ < text_.size() && isLetter(text_[pos_])) ++pos_;
      *out = std::string(text_.substr(begin, pos_ - begin));
    }
    return out->size() >= 3;
  }

  // [+-]hh[:mm[:ss]], hours up to `maxHours`.
  bool offset(int64_t maxHours, int64_t* seconds) {
    const bool negative = take('-');
    if (!negative) take('+');
    int64_t hours, minutes = 0, secs = 0;
    if (!number(0, maxHours, &hours)) return false;
    if (take(':') && (!number(0, 59, &minutes) || (take(':') && !number(0, 59, &secs)))) {
      return false;
    }
    const int64_t total = hours * 3600 + minutes * 60 + secs;
    *seconds = negative ? -total : total;
    return true;
  }

  bool change(PosixTimeZone::Change* out) {
    using Kind = PosixTimeZone::Change::Kind;
    int64_t a, b, c;
    if (take('M')) {
      if (!number(1, 12, &a) || !take('.') || !number(1, 5, &b) || !take('.') ||
          !number(0, 6, &c)) {
        return false;
      }
      out->kind = Kind::kMonthWeekDay;
      out->month = static_cast<int32_t>(a);
      out->week = static_cast<int32_t>(b);
      out->day = static_cast<int32_t>(c);
    } else if (take('J')) {
      if (!number(1, 365, &a)) return false;
      out->kind = Kind::kJulianNoLeap;
      out->day = static_cast<int32_t>(a);
    } else {
      if (!number(0, 365, &a)) return false;
      out->kind = Kind::kZeroBasedDay;
      out->day = static_cast<int32_t>(a);
    }
    out->time = 7200;
    return !take('/') || offset(167, &out->time);
  }

 private:
  static bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  bool number(int64_t low, int64_t high, int64_t* out) {
    int64_t value = 0;
    size_t digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && digits < 4) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0 || value < low || value > high) return false;
    *out = value;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

bool parsePosixTimeZone(std::string_view text, PosixTimeZone* zone) {
  ZoneText in(text);
  PosixTimeZone z;
  if (!in.name(&z.standardName) || !in.offset(24, &z.standardWest)) return false;
  if (in.atEnd()) {
    *zone = z;
    return true;
  }
  if (!in.name(&z.daylightName)) return false;
  z.daylightWest = z.standardWest - 3600;
  if (in.peek() != ',' && !in.atEnd() && !in.offset(24, &z.daylightWest)) return false;
  if (in.atEnd()) {
    // No rules: the United States' changes since 2007.
    z.start = {PosixTimeZone::Change::Kind::kMonthWeekDay, 0, 3, 2, 7200};
    z.end = {PosixTimeZone::Change::Kind::kMonthWeekDay, 0, 11, 1, 7200};
  } else if (!in.take(',') || !in.change(&z.start) || !in.take(',') || !in.change(&z.end) ||
             !in.atEnd()) {
    return false;
  }
  *zone = z;
  return true;
}

bool posixZoneLocalTime(const PosixTimeZone& zone, int64_t time, LocalTime* out) {
  if (time <= -kLimit || time >= kLimit) return false;
  bool dst = false;
  if (!zone.daylightName.empty()) {
    const int64_t year = civilFromDays(floorDiv(time - zone.standardWest, kSecondsPerDay)).year;
    // The start is told in standard time, the end in daylight time.
    const int64_t start =
        changeDay(zone.start, year) * kSecondsPerDay + zone.start.time + zone.standardWest;
    const int64_t end =
        changeDay(zone.end, year) * kSecondsPerDay + zone.end.time + zone.daylightWest;
    // South of the equator daylight time spans the new year.
    dst = start < end ? (time >= start && time < end) : !(time >= end && time < start);
  }
  fillLocal(time - (dst ? zone.daylightWest : zone.standardWest), dst,
            dst ? zone.daylightName : zone.standardName, out);
  return true;
}

}  // namespace winnow
