// The retention rules: the order of the tests, the name test and the two
// inactivity counts.
#include "pack/retention.h"

#include <cstdint>

namespace winnow {

const int32_t monthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

// Day number of a local date on the system's simplified calendar. Worked in
// unsigned arithmetic so that any input wraps as the signed 32-bit count
// would instead of overflowing.
uint32_t dayNumber(const LocalTime& t) {
  uint32_t days = 0;
  // Years are counted from 1900; 80 is 1980, which itself adds nothing.
  if (t.year > 80) days += static_cast<uint32_t>(t.year - 80) * 365u;
  // A month outside 0..11 never comes from the conversion; bound the table
  // walk all the same.
  int32_t monthsBefore = t.month < 0 ? 0 : (t.month > 12 ? 12 : t.month);
  for (int32_t m = 0; m < monthsBefore; ++m) days += static_cast<uint32_t>(monthLengths[m]);
  return days + static_cast<uint32_t>(t.day);
}

uint32_t monthNumber(const LocalTime& t) {
  return static_cast<uint32_t>(t.year) * 12u + static_cast<uint32_t>(t.month);
}

// A local date, through `dates` when given.
bool convert(int64_t time, LocalTime* out, LocalDates* dates) {
  return dates != nullptr ? dates->dateOf(time, out) : env()->localTime(time, out);
}

// Today's local date, converted exactly as a last call is.
bool today(int64_t now, LocalTime* out, LocalDates* dates = nullptr) {
  return convert(now == kClockTime ? env()->now() : now, out, dates);
}

int32_t daysSince(const LocalTime& lastCall, int64_t now, LocalDates* dates) {
  LocalTime t;
  if (!today(now, &t, dates)) return 0;
  return static_cast<int32_t>(dayNumber(t) - dayNumber(lastCall));
}

int32_t monthsSince(const LocalTime& lastCall, int64_t now, LocalDates* dates) {
  LocalTime t;
  if (!today(now, &t, dates)) return 0;
  return static_cast<int32_t>(monthNumber(t) - monthNumber(lastCall));
}

bool sameDate(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

constexpr int64_t kSecondsPerDay = 86400;

int64_t dayOf(int64_t time) {
  return time >= 0 ? time / kSecondsPerDay : -((-time + kSecondsPerDay - 1) / kSecondsPerDay);
}

bool hasFlag(const UserRecord& r, uint32_t flag) { return (statusFlagsOf(r) & flag) != 0; }

// A count beyond a threshold, both taken as unsigned: a negative count (a
// last call after today) is huge, and a threshold of -1 is never exceeded.
bool exceeds(int32_t count, int32_t threshold) {
  return static_cast<uint32_t>(count) > static_cast<uint32_t>(threshold);
}

}  // namespace

bool isInvalidName(const uint8_t* field36) {
  for (size_t i = 0; i < field::kNameSize; ++i) {
    if (field36[i] == 0) return false;
    if (field36[i] < 32) return true;
  }
  return true;  // no terminator within the field
}

bool isExempt(const UserRecord& record, const RetentionRules& rules) {
  return rules.exemptLevel != 0 &&
         securityLevelOf(record) >= static_cast<uint32_t>(rules.exemptLevel);
}

size_t LocalDates::slotOf(int64_t time) const {
  return static_cast<size_t>(static_cast<uint64_t>(dayOf(time - shift_)) % kDays);
}

bool LocalDates::dateOf(int64_t time, LocalTime* out) {
  // Far from any date a user file holds, nothing is remembered (and the
  // arithmetic below cannot overflow).
  constexpr int64_t kFar = int64_t{1} << 60;
  if (time < -kFar || time > kFar) return env()->localTime(time, out);
  const Day& slot = days_[slotOf(time)];
  if (slot.from <= time && time < slot.to) {
    *out = LocalTime{};
    out->year = slot.year;
    out->month = slot.month;
    out->day = slot.day;
    return true;
  }
  LocalTime t;
  if (!env()->localTime(time, &t)) return false;
  *out = LocalTime{};
  out->year = t.year;
  out->month = t.month;
  out->day = t.day;
  // The day around the time, if it is a plain one: its first and last
  // second are midnight and 23:59:59 of the same date.
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59) {
    return true;
  }
  const int64_t from = time - (t.hour * 3600 + t.minute * 60 + t.second);
  LocalTime first, last;
  if (!env()->localTime(from, &first) || !env()->localTime(from + kSecondsPerDay - 1, &last)) {
    return true;
  }
  if (sameDate(first, t) && sameDate(last, t) && first.hour == 0 && first.minute == 0 &&
      first.second == 0 && last.hour == 23 && last.minute == 59 && last.second == 59) {
    // The slots follow the zone's days: a day's slot is found from any of
    // its seconds (but, once the clock has changed, from those of the hour
    // it moved, which are converted anew).
    if (!shiftKnown_) {
      shift_ = from - dayOf(from) * kSecondsPerDay;
      shiftKnown_ = true;
    }
    days_[slotOf(from + kSecondsPerDay / 2)] =
        Day{from, from + kSecondsPerDay, t.year, t.month, t.day};
  }
  return true;
}

int32_t daysSinceLastCall(const LocalTime& lastCall, int64_t now, LocalDates* dates) {
  return daysSince(lastCall, now, dates);
}

int32_t monthsSinceLastCall(const LocalTime& lastCall, int64_t now, LocalDates* dates) {
  return monthsSince(lastCall, now, dates);
}

RetentionReason retentionReason(const UserRecord& record, const RetentionRules& rules,
                                LocalDates* dates) {
  const uint8_t* name = record.bytes + field::kRealName;
  if (name[0] < 'A') return RetentionReason::kUnusableName;
  if (isInvalidName(name)) return RetentionReason::kUnusableName;
  if (hasFlag(record, UF_PROTECTED)) return RetentionReason::kProtected;
  if (hasFlag(record, UF_DELETED)) return RetentionReason::kDeleted;
  if (isExempt(record, rules)) return RetentionReason::kExempt;
  // Without an inactivity rule the dates play no part; skipping their
  // conversion spares a large pass two calendar conversions per user.
  if (rules.maxInactiveDays == 0 && rules.maxInactiveMonths == 0) return RetentionReason::kActive;

  LocalTime lastCall;
  if (!convert(static_cast<int64_t>(lastCallTimeOf(record)), &lastCall, dates)) {
    return RetentionReason::kActive;
  }
  if (rules.maxInactiveDays != 0 &&
      exceeds(daysSince(lastCall, rules.now, dates), rules.maxInactiveDays)) {
    return RetentionReason::kInactiveDays;
  }
  if (rules.maxInactiveMonths != 0 &&
      exceeds(monthsSince(lastCall, rules.now, dates), rules.maxInactiveMonths)) {
    return RetentionReason::kInactiveMonths;
  }
  return RetentionReason::kActive;
}

int retentionVerdict(const UserRecord& record, const RetentionRules& rules, LocalDates* dates) {
  switch (retentionReason(record, rules, dates)) {
    case RetentionReason::kUnusableName:
    case RetentionReason::kDeleted:
      return RV_REJECT;
    case RetentionReason::kInactiveDays:
      return RV_INACTIVE_DAYS;
    case RetentionReason::kInactiveMonths:
      return RV_INACTIVE_MONTHS;
    case RetentionReason::kProtected:
    case RetentionReason::kExempt:
    case RetentionReason::kActive:
      break;
  }
  return RV_KEEP;
}

}  // namespace winnow
