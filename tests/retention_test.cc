// The retention rules: the order of the tests, the name test, and the day
// and month counts on the system's simplified calendar, under the
// machine's own zone ("TZ" unset) and under zones given by "TZ".
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pack/retention.h"
#include "platform/local_time.h"
#include "testing/env_wrapper.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"
#include "support/env_testing.h"
#include "support/machine_zone.h"

namespace winnow {
namespace {

using testing::makeUser;
using testing::ScopedVariable;

// A local date and time of the zone in force.
struct Moment {
  int year, month, day;  // month 1 to 12
  int hour = 12, minute = 0;
};

// Seconds since 1970 of a UTC date and time.
int64_t utcSeconds(int64_t y, int64_t mon, int64_t d, int64_t h, int64_t mi, int64_t s) {
  return ((daysFromCivil(y, static_cast<int32_t>(mon), static_cast<int32_t>(d)) * 24 + h) * 60 +
          mi) *
             60 +
         s;
}

int64_t utcSecondsOf(const LocalTime& t) { return secondsOfReading(t); }

// The instant that the zone in force shows as `m`: start from the same
// reading in UTC and correct by the zone's offset until the conversion
// agrees. None of the moments used lies in a daylight-saving gap.
int64_t instantOf(const Moment& m) {
  const int64_t wanted = utcSeconds(m.year, m.month, m.day, m.hour, m.minute, 0);
  int64_t t = wanted;
  for (int i = 0; i < 4; ++i) {
    LocalTime shown;
    EXPECT_TRUE(env()->localTime(t, &shown));
    int64_t diff = wanted - utcSecondsOf(shown);
    if (diff == 0) return t;
    t += diff;
  }
  ADD_FAILURE() << "no instant shows " << m.year << "-" << m.month << "-" << m.day;
  return t;
}

LocalTime localOf(const Moment& m) {
  LocalTime t;
  t.year = m.year - 1900;
  t.month = m.month - 1;
  t.day = m.day;
  t.hour = m.hour;
  t.minute = m.minute;
  return t;
}

// The zones every row must hold in: the machine's own (TZ unset), US
// Eastern time, UTC, and one east of UTC.
const std::vector<const char*> kZones = {nullptr, testing::kEasternZone, "UTC0", "JST-9"};

std::string zoneName(const char* tz) { return tz ? tz : "(TZ unset)"; }

class RetentionTest : public ::testing::Test {
 protected:
  FaultEnv fault_;
  ScopedEnv scoped_{&fault_};
};

// ---- Verdicts ---------------------------------------------------------------

constexpr Moment kToday{1996, 7, 15};
constexpr Moment kLongAgo{1990, 1, 1};

struct VerdictCase {
  const char* label;
  std::string name = "Ann Smith";
  uint32_t flags = 0;
  uint32_t level = 0;
  int32_t days = 0, months = 0, exempt = 0;  // /D, /M, /E
  Moment lastCall = kToday;
  Moment now = kToday;
  std::optional<uint32_t> rawLastCall = std::nullopt;  // used instead of lastCall
  std::optional<int64_t> rawNow = std::nullopt;        // used instead of now
  int expected = RV_KEEP;
};

const std::string k35(35, 'A');
const std::string k36(36, 'A');

const VerdictCase kVerdicts[] = {
    // First byte, then the name test; both beat UF_PROTECTED.
    {.label = "empty name", .name = "", .expected = RV_REJECT},
    {.label = "digit first", .name = "1Ann", .flags = UF_PROTECTED, .expected = RV_REJECT},
    {.label = "blank first", .name = " Ann", .flags = UF_PROTECTED, .expected = RV_REJECT},
    {.label = "'@' (64) first", .name = "@Ann", .expected = RV_REJECT},
    {.label = "'A' (65) first", .name = "A", .expected = RV_KEEP},
    {.label = "lower case first", .name = "ann", .expected = RV_KEEP},
    {.label = "byte 201 first", .name = "\xC9lise", .expected = RV_KEEP},
    {.label = "tab inside", .name = "Ann\tSmith", .flags = UF_PROTECTED, .expected = RV_REJECT},
    {.label = "escape inside", .name = "Ann\x1b", .flags = UF_PROTECTED, .expected = RV_REJECT},
    {.label = "36 bytes, no terminator", .name = k36, .flags = UF_PROTECTED, .expected = RV_REJECT},
    {.label = "35 bytes", .name = k35, .expected = RV_KEEP},
    // UF_PROTECTED beats UF_DELETED and both inactivity rules.
    {.label = "protected and deleted", .flags = UF_PROTECTED | UF_DELETED, .expected = RV_KEEP},
    {.label = "every flag bit", .flags = 0xFFFFFFFF, .expected = RV_KEEP},
    {.label = "protected, long inactive",
     .flags = UF_PROTECTED,
     .days = 50,
     .months = 3,
     .lastCall = kLongAgo,
     .expected = RV_KEEP},
    {.label = "deleted", .flags = UF_DELETED, .expected = RV_REJECT},
    {.label = "every flag bit but protected", .flags = ~UF_PROTECTED, .expected = RV_REJECT},
    // The exempt level shields from inactivity only.
    {.label = "deleted above the exempt level",
     .flags = UF_DELETED,
     .level = 10,
     .exempt = 6,
     .expected = RV_REJECT},
    {.label = "level 6 with /E6",
     .level = 6,
     .days = 50,
     .months = 3,
     .exempt = 6,
     .lastCall = kLongAgo,
     .expected = RV_KEEP},
    {.label = "level 5 with /E6",
     .level = 5,
     .days = 50,
     .exempt = 6,
     .lastCall = kLongAgo,
     .expected = RV_INACTIVE_DAYS},
    {.label = "top bit of the level set",
     .level = 0x80000000u,
     .days = 50,
     .exempt = 6,
     .lastCall = kLongAgo,
     .expected = RV_KEEP},
    {.label = "/E0 exempts nobody",
     .level = 0xFFFFFFFF,
     .days = 50,
     .lastCall = kLongAgo,
     .expected = RV_INACTIVE_DAYS},
    {.label = "/E-1, level below",
     .level = 0xFFFFFFFE,
     .days = 50,
     .exempt = -1,
     .lastCall = kLongAgo,
     .expected = RV_INACTIVE_DAYS},
    {.label = "/E-1, level at it",
     .level = 0xFFFFFFFF,
     .days = 50,
     .exempt = -1,
     .lastCall = kLongAgo,
     .expected = RV_KEEP},
    // The day rule at its edge; before the month rule.
    {.label = "/D50, 50 days", .days = 50, .lastCall = {1996, 5, 26}, .expected = RV_KEEP},
    {.label = "/D50, 51 days", .days = 50, .lastCall = {1996, 5, 25}, .expected = RV_INACTIVE_DAYS},
    {.label = "/D50 /M1, beyond both",
     .days = 50,
     .months = 1,
     .lastCall = {1996, 5, 25},
     .expected = RV_INACTIVE_DAYS},
    {.label = "/D50 /M1, beyond the months only",
     .days = 50,
     .months = 1,
     .lastCall = {1996, 5, 31},
     .expected = RV_INACTIVE_MONTHS},
    {.label = "/M3 on 15 June",
     .months = 3,
     .lastCall = {1996, 3, 15},
     .now = {1996, 6, 15},
     .expected = RV_KEEP},
    {.label = "/M3 on 15 July",
     .months = 3,
     .lastCall = {1996, 3, 15},
     .now = {1996, 7, 15},
     .expected = RV_INACTIVE_MONTHS},
    // A last call after today is beyond every positive threshold.
    {.label = "tomorrow, /D50",
     .days = 50,
     .lastCall = {1996, 7, 16},
     .expected = RV_INACTIVE_DAYS},
    {.label = "next month, /M3",
     .months = 3,
     .lastCall = {1996, 8, 1},
     .expected = RV_INACTIVE_MONTHS},
    // A threshold of -1 is never exceeded; no threshold, no inactivity rule.
    {.label = "/D-1 /M-1", .days = -1, .months = -1, .lastCall = {1980, 1, 1}, .expected = RV_KEEP},
    {.label = "no /D, no /M", .rawLastCall = 0, .expected = RV_KEEP},
    // lastCallTime is unsigned: 0xF0000000 is in 2097, not in 1961.
    {.label = "last call after 2038",
     .days = 2000,
     .rawLastCall = 0xF0000000u,
     .rawNow = utcSeconds(2100, 1, 1, 12, 0, 0),
     .expected = RV_KEEP},
};

TEST_F(RetentionTest, VerdictsFollowTheOrderOfTheTests) {
  for (const char* tz : kZones) {
    ScopedVariable zone("TZ", tz);
    for (const VerdictCase& c : kVerdicts) {
      SCOPED_TRACE(zoneName(tz) + ": " + c.label);
      uint32_t lastCall =
          c.rawLastCall ? *c.rawLastCall : static_cast<uint32_t>(instantOf(c.lastCall));
      UserRecord user = makeUser(c.name, "", "", c.level, c.flags, lastCall);
      fault_.setNow(c.rawNow ? *c.rawNow : instantOf(c.now));
      RetentionRules options;
      options.maxInactiveDays = c.days;
      options.maxInactiveMonths = c.months;
      options.exemptLevel = c.exempt;
      EXPECT_EQ(retentionVerdict(user, options), c.expected);
      LocalDates dates;
      EXPECT_EQ(retentionVerdict(user, options, &dates), c.expected);
      EXPECT_EQ(retentionVerdict(user, options, &dates), c.expected);
      // The same verdict when now is given and the clock is a century off.
      options.now = c.rawNow ? *c.rawNow : instantOf(c.now);
      fault_.setNow(options.now + 100 * 86400 * 365LL);
      EXPECT_EQ(retentionVerdict(user, options), c.expected);
    }
  }
}

// The remembered days give every time the date its conversion gives, on
// plain days and on the days the clock changes, asked in any order.
TEST_F(RetentionTest, RememberedDatesAreTheConvertedOnes) {
  const int64_t changes[] = {
      utcSeconds(1996, 4, 7, 7, 0, 0),    // daylight time begins in the Eastern zone
      utcSeconds(1996, 10, 27, 6, 0, 0),  // and ends
      utcSeconds(2024, 3, 31, 1, 0, 0),   // the same in central Europe
      utcSeconds(2024, 10, 27, 1, 0, 0),  utcSeconds(1970, 1, 1, 0, 0, 0),
      utcSeconds(2105, 12, 31, 12, 0, 0),
  };
  // Besides the usual zones: central Europe, a half-hour offset, and a
  // zone whose clock changes at midnight, so that a day starts at 01:00.
  std::vector<const char*> zones = kZones;
  zones.insert(zones.end(),
               {"CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30", "<-03>3<-02>,M3.5.0/0,M10.5.0/0"});
  for (const char* tz : zones) {
    ScopedVariable zone("TZ", tz);
    SCOPED_TRACE(zoneName(tz));
    LocalDates dates;
    for (int round = 0; round < 2; ++round) {
      for (const int64_t change : changes) {
        // Every 20 minutes from two days before to two days after, the
        // second round from the other end.
        for (int64_t step = -144; step <= 144; ++step) {
          const int64_t t = change + (round == 0 ? step : -step) * 1200 + round * 7;
          LocalTime expected, got;
          ASSERT_TRUE(env()->localTime(t, &expected));
          ASSERT_TRUE(dates.dateOf(t, &got));
          ASSERT_EQ(got.year, expected.year) << t;
          ASSERT_EQ(got.month, expected.month) << t;
          ASSERT_EQ(got.day, expected.day) << t;
        }
      }
    }
  }
}

// The zone decides the date: 03:00 UTC on 11 June is still 10 June in US
// Eastern time, one day further from 31 July. With "TZ" unset the
// machine's zone decides, as the C library reads it.
TEST_F(RetentionTest, TheZoneDecidesTheDate) {
  const int64_t lastCallTime = utcSeconds(1996, 6, 11, 3, 0, 0);
  const int64_t now = utcSeconds(1996, 7, 31, 12, 0, 0);
  const uint32_t lastCall = static_cast<uint32_t>(lastCallTime);
  fault_.setNow(now);
  RetentionRules options;
  options.maxInactiveDays = 50;
  UserRecord user = makeUser("Ann Smith", "", "", 0, 0, lastCall);
  {
    ScopedVariable zone("TZ", testing::kEasternZone);
    EXPECT_EQ(retentionVerdict(user, options), RV_INACTIVE_DAYS);
  }
  {
    ScopedVariable zone("TZ", "UTC0");
    EXPECT_EQ(retentionVerdict(user, options), RV_KEEP);
  }
  {
    ScopedVariable zone("TZ", nullptr);
    LocalTime last, today;
    ASSERT_TRUE(testing::cLibraryLocalTime(lastCallTime, &last));
    ASSERT_TRUE(testing::cLibraryLocalTime(now, &today));
    const int64_t days = testing::simplifiedDayNumber(today) - testing::simplifiedDayNumber(last);
    EXPECT_EQ(retentionVerdict(user, options), days > 50 ? RV_INACTIVE_DAYS : RV_KEEP) << days;
    LocalDates dates;
    EXPECT_EQ(retentionVerdict(user, options, &dates), days > 50 ? RV_INACTIVE_DAYS : RV_KEEP);
  }
}

// With "TZ" unset, a last call judged on the day the machine's zone gives
// it, at every quarter hour of three days: the user goes exactly when the
// machine's day count is beyond the threshold.
TEST_F(RetentionTest, WithTzUnsetTheMachinesDayDecides) {
  ScopedVariable zone("TZ", nullptr);
  const int64_t now = utcSeconds(2027, 1, 2, 7, 6, 42);
  fault_.setNow(now);
  LocalTime today;
  ASSERT_TRUE(testing::cLibraryLocalTime(now, &today));
  RetentionRules options;
  options.maxInactiveDays = 1;
  LocalDates dates;
  for (int64_t t = now - 3 * 86400; t <= now; t += 900) {
    SCOPED_TRACE(t);
    LocalTime last;
    ASSERT_TRUE(testing::cLibraryLocalTime(t, &last));
    const int64_t days = testing::simplifiedDayNumber(today) - testing::simplifiedDayNumber(last);
    const int expected = days > 1 ? RV_INACTIVE_DAYS : RV_KEEP;
    UserRecord user = makeUser("Ann Smith", "", "", 0, 0, static_cast<uint32_t>(t));
    EXPECT_EQ(retentionVerdict(user, options), expected) << days;
    EXPECT_EQ(retentionVerdict(user, options, &dates), expected) << days;
  }
}

// When a date cannot be turned into a local one the inactivity rules have
// nothing to judge by; the user must not be lost for it.
TEST(RetentionVerdict, UnconvertibleDatesKeepTheUser) {
  struct NoLocalTime : EnvWrapper {
    bool localTime(int64_t, LocalTime*) override { return false; }
  } broken;
  ScopedEnv scoped(&broken);
  RetentionRules options;
  options.maxInactiveDays = 1;
  options.maxInactiveMonths = 1;
  EXPECT_EQ(retentionVerdict(makeUser("Ann"), options), RV_KEEP);
  EXPECT_EQ(retentionVerdict(makeUser("Ann", "", "", 0, UF_DELETED), options), RV_REJECT);
}

// ---- Day and month counts -----------------------------------------------------

struct CountCase {
  const char* label;
  Moment lastCall;
  Moment now;
  int32_t days;
  int32_t months;
};

const CountCase kCounts[] = {
    {"28 Feb to 1 Mar of a leap year", {1996, 2, 28}, {1996, 3, 1}, 1, 1},
    {"29 Feb to 1 Mar", {1996, 2, 29}, {1996, 3, 1}, 0, 1},
    {"31 Dec 1979 to 1 Jan 1981", {1979, 12, 31}, {1981, 1, 1}, 1, 13},
    {"1975 to 1979: no year counts before 1980", {1975, 6, 1}, {1979, 6, 1}, 0, 48},
    {"23:59 to 00:01", {1996, 5, 9, 23, 59}, {1996, 5, 10, 0, 1}, 1, 0},
    {"00:01 to 23:59 the same day", {1996, 5, 9, 0, 1}, {1996, 5, 9, 23, 59}, 0, 0},
    {"31 Jan to 1 Feb", {1996, 1, 31}, {1996, 2, 1}, 1, 1},
    {"1 Jan to 31 Jan", {1996, 1, 1}, {1996, 1, 31}, 30, 0},
    {"31 Dec to 1 Jan", {1995, 12, 31}, {1996, 1, 1}, 1, 1},
    {"15 Mar to 15 Jun", {1996, 3, 15}, {1996, 6, 15}, 92, 3},
    {"15 Mar to 15 Jul", {1996, 3, 15}, {1996, 7, 15}, 122, 4},
    {"a year, leap day ignored", {1996, 1, 1}, {1997, 1, 1}, 365, 12},
    {"tomorrow", {1996, 3, 2}, {1996, 3, 1}, -1, 0},
    {"next year", {1997, 3, 1}, {1996, 3, 1}, -365, -12},
};

TEST_F(RetentionTest, CountsOnTheSimplifiedCalendar) {
  for (const char* tz : kZones) {
    ScopedVariable zone("TZ", tz);
    for (const CountCase& c : kCounts) {
      SCOPED_TRACE(zoneName(tz) + ": " + c.label);
      fault_.setNow(instantOf(c.now));
      EXPECT_EQ(daysSinceLastCall(localOf(c.lastCall)), c.days);
      EXPECT_EQ(monthsSinceLastCall(localOf(c.lastCall)), c.months);
      // A chosen now counts the same whatever the clock says.
      fault_.setNow(instantOf(c.lastCall) + 40 * 86400 * 365LL);
      EXPECT_EQ(daysSinceLastCall(localOf(c.lastCall), instantOf(c.now)), c.days);
      EXPECT_EQ(monthsSinceLastCall(localOf(c.lastCall), instantOf(c.now)), c.months);
    }
  }
}

TEST(MonthLengths, FebruaryIsAlways28) {
  const int32_t expected[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  EXPECT_EQ(std::memcmp(monthLengths, expected, sizeof expected), 0);
}

// ---- The name test --------------------------------------------------------------

struct NameCase {
  const char* label;
  std::string field;  // zero-filled to 36 bytes
  bool invalid;
};

const NameCase kNames[] = {
    {"empty", "", false},
    {"one letter", "A", false},
    {"35 bytes", std::string(35, 'x'), false},
    {"36 bytes, no terminator", std::string(36, 'x'), true},
    {"byte 1", "A\x01", true},
    {"byte 31", "A\x1f", true},
    {"byte 32", "A B", false},
    {"bytes 127 and 255", "A\x7f\xff", false},
    {"control byte after the terminator", std::string("Ann\0\t\x1b", 6), false},
};

TEST(IsInvalidName, AcceptsOnlyTerminatedTextsWithoutControlBytes) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.label);
    // Exactly 36 bytes on the heap: any read beyond them shows under ASan.
    auto field = std::make_unique<uint8_t[]>(36);
    std::memcpy(field.get(), c.field.data(), c.field.size());
    EXPECT_EQ(isInvalidName(field.get()), c.invalid);
  }
}

}  // namespace
}  // namespace winnow
