// Local time: the rule EST5EDT,M4.1.0/2,M10.5.0/2 checked at and around
// both daylight-time changes of several years, against the C library's
// reading of the same rule; the machine's own zone when "TZ" is unset; and
// the C library's zone when "TZ" is set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/local_time.h"
#include "support/env_testing.h"
#include "support/machine_zone.h"

namespace winnow {
namespace {

// Seconds since the epoch of a UTC date and time (the calendar arithmetic
// of the standard library, independent of the code under test).
int64_t utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return duration_cast<seconds>(date.time_since_epoch()).count() + hour * 3600 + minute * 60 +
         second;
}

// Our conversion of `time` against the C library's, field by field.
void assertSameLocalTime(const LocalTime& ours, const LocalTime& theirs, int64_t time) {
  ASSERT_EQ(ours.year, theirs.year) << time;
  ASSERT_EQ(ours.month, theirs.month) << time;
  ASSERT_EQ(ours.day, theirs.day) << time;
  ASSERT_EQ(ours.hour, theirs.hour) << time;
  ASSERT_EQ(ours.minute, theirs.minute) << time;
  ASSERT_EQ(ours.second, theirs.second) << time;
  ASSERT_EQ(ours.isDst, theirs.isDst) << time;
}

struct Expected {
  const char* what;
  int64_t time;
  int year, month, day, hour, minute, second, isDst;  // calendar year, month 1 to 12
};

void expectLocal(const LocalTime& t, const Expected& e) {
  EXPECT_EQ(t.year + 1900, e.year) << e.what;
  EXPECT_EQ(t.month + 1, e.month) << e.what;
  EXPECT_EQ(t.day, e.day) << e.what;
  EXPECT_EQ(t.hour, e.hour) << e.what;
  EXPECT_EQ(t.minute, e.minute) << e.what;
  EXPECT_EQ(t.second, e.second) << e.what;
  EXPECT_EQ(t.isDst, e.isDst) << e.what;
}

// 2026: daylight time from Sunday 5 April 07:00 UTC to Sunday 25 October
// 06:00 UTC.
const Expected k2026[] = {
    {"winter", utc(2026, 1, 15, 12), 2026, 1, 15, 7, 0, 0, 0},
    {"last standard second", utc(2026, 4, 5, 6, 59, 59), 2026, 4, 5, 1, 59, 59, 0},
    {"daylight starts", utc(2026, 4, 5, 7), 2026, 4, 5, 3, 0, 0, 1},
    {"day before the change", utc(2026, 4, 4, 7), 2026, 4, 4, 2, 0, 0, 0},
    {"summer, late evening", utc(2026, 7, 1, 3, 30), 2026, 6, 30, 23, 30, 0, 1},
    {"last daylight second", utc(2026, 10, 25, 5, 59, 59), 2026, 10, 25, 1, 59, 59, 1},
    {"standard time again", utc(2026, 10, 25, 6), 2026, 10, 25, 1, 0, 0, 0},
    {"a week before the end", utc(2026, 10, 18, 6), 2026, 10, 18, 2, 0, 0, 1},
    {"November", utc(2026, 11, 1, 6), 2026, 11, 1, 1, 0, 0, 0},
    {"old year's last second", utc(2027, 1, 1, 4, 59, 59), 2026, 12, 31, 23, 59, 59, 0},
    {"new year", utc(2027, 1, 1, 5), 2027, 1, 1, 0, 0, 0, 0},
};

TEST(Calendar, DaysFromCivilKnownAnswers) {
  struct Case {
    int64_t year;
    int32_t month, day;
    int64_t days;
  } const cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},    {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},   {1900, 3, 1, -25508},  {2027, 1, 2, 20820},
      {1600, 1, 1, -135140}, {-1, 12, 31, -719529}, {9999, 12, 31, 2932896},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days)
        << c.year << "-" << c.month << "-" << c.day;
  }
  LocalTime t{};
  t.year = 2027 - 1900;
  t.month = 0;
  t.day = 2;
  t.hour = 6;
  t.minute = 39;
  t.second = 14;
  EXPECT_EQ(secondsOfReading(t), 20820 * int64_t{86400} + 6 * 3600 + 39 * 60 + 14);
}

using testing::kEasternZone;

bool easternLocalTime(int64_t time, LocalTime* out) {
  PosixTimeZone zone;
  return parsePosixTimeZone(kEasternZone, &zone) && posixZoneLocalTime(zone, time, out);
}

TEST(EasternLocalTime, AroundTheChangesOf2026) {
  for (const Expected& e : k2026) {
    LocalTime t;
    ASSERT_TRUE(easternLocalTime(e.time, &t)) << e.what;
    expectLocal(t, e);
    EXPECT_STREQ(t.zone, e.isDst ? "EDT" : "EST") << e.what;
  }
}

TEST(EasternLocalTime, OtherYearsFollowTheSameFixedRule) {
  const Expected cases[] = {
      // 1996: 7 April and 27 October.
      {"1996 before", utc(1996, 4, 7, 6, 59, 59), 1996, 4, 7, 1, 59, 59, 0},
      {"1996 start", utc(1996, 4, 7, 7), 1996, 4, 7, 3, 0, 0, 1},
      {"1996 end", utc(1996, 10, 27, 6), 1996, 10, 27, 1, 0, 0, 0},
      {"1996 leap day", utc(1996, 2, 29, 17), 1996, 2, 29, 12, 0, 0, 0},
      // 2006: 2 April and 29 October.
      {"2006 start", utc(2006, 4, 2, 7), 2006, 4, 2, 3, 0, 0, 1},
      {"2006 end", utc(2006, 10, 29, 5, 59, 59), 2006, 10, 29, 1, 59, 59, 1},
      // 2007: 1 April and 28 October, whatever the machine's zone files say
      // about the later American rule.
      {"2007 March is standard", utc(2007, 3, 15, 12), 2007, 3, 15, 7, 0, 0, 0},
      {"2007 start", utc(2007, 4, 1, 7), 2007, 4, 1, 3, 0, 0, 1},
      {"2007 end", utc(2007, 10, 28, 6), 2007, 10, 28, 1, 0, 0, 0},
      {"2007 November is standard", utc(2007, 11, 3, 12), 2007, 11, 3, 7, 0, 0, 0},
      // The epoch and before it.
      {"epoch", 0, 1969, 12, 31, 19, 0, 0, 0},
      {"before the epoch", -1, 1969, 12, 31, 18, 59, 59, 0},
      {"1900", utc(1900, 3, 1, 5), 1900, 3, 1, 0, 0, 0, 0},
      // Century years: 2000 is a leap year, 2100 is not.
      {"2000 leap day", utc(2000, 2, 29, 12), 2000, 2, 29, 7, 0, 0, 0},
      {"2100 March", utc(2100, 3, 1, 12), 2100, 3, 1, 7, 0, 0, 0},
      // The end of the unsigned 32-bit last-call field.
      {"2106", 4294967295LL, 2106, 2, 7, 1, 28, 15, 0},
  };
  for (const Expected& e : cases) {
    LocalTime t;
    ASSERT_TRUE(easternLocalTime(e.time, &t)) << e.what;
    expectLocal(t, e);
  }
}

TEST(EasternLocalTime, AgreesWithTheCLibrarysReadingOfTheRule) {
  testing::ScopedVariable tz("TZ", kEasternZone);
  Env* e = defaultEnv();
  auto check = [&](int64_t time) {
    LocalTime ours, theirs;
    ASSERT_TRUE(easternLocalTime(time, &ours));
    ASSERT_TRUE(e->localTime(time, &theirs));
    assertSameLocalTime(ours, theirs, time);
  };
  // Every 47 minutes and 13 seconds from 1971 to 2040, and a minute either
  // side of every hour of both change days.
  for (int64_t t = utc(1971, 1, 1); t < utc(2040, 1, 1); t += 47 * 60 + 13) check(t);
  for (int year = 1971; year < 2040; ++year) {
    for (unsigned day = 1; day <= 31; ++day) {
      for (unsigned month : {4u, 10u}) {
        for (int hour = 0; hour < 24; ++hour) {
          for (int delta : {-60, -1, 0, 1, 60}) check(utc(year, month, day, hour) + delta);
        }
      }
    }
  }
}

TEST(EasternLocalTime, RefusesYearsThatDoNotFit) {
  LocalTime t;
  t.year = 12345;
  EXPECT_FALSE(easternLocalTime(INT64_MAX, &t));
  EXPECT_FALSE(easternLocalTime(INT64_MIN, &t));
  EXPECT_EQ(t.year, 12345);  // untouched
}

TEST(LocalTime, WithTzSetToTheEasternRuleItHolds) {
  testing::ScopedVariable tz("TZ", kEasternZone);
  for (const Expected& e : k2026) {
    LocalTime t;
    ASSERT_TRUE(defaultEnv()->localTime(e.time, &t)) << e.what;
    expectLocal(t, e);
    EXPECT_STREQ(t.zone, e.isDst ? "EDT" : "EST") << e.what;
  }
}

// With "TZ" unset the machine's zone holds, whatever it is, as the C
// library reads it (on a machine in UTC or in Tokyo, no Eastern time).
TEST(LocalTime, WithTzUnsetTheMachinesZoneHolds) {
  testing::ScopedVariable tz("TZ", nullptr);
  auto check = [](int64_t time) {
    LocalTime ours, theirs;
    ASSERT_TRUE(defaultEnv()->localTime(time, &ours)) << time;
    ASSERT_TRUE(testing::cLibraryLocalTime(time, &theirs)) << time;
    assertSameLocalTime(ours, theirs, time);
    ASSERT_STREQ(ours.zone, theirs.zone) << time;
  };
  const int64_t now = defaultEnv()->now();
  check(now);
#ifdef _WIN32
  // The C runtime applies this year's rules to every year, where Windows
  // keeps the rules each year had: compared only around the present.
  for (int64_t t = now - 150 * 86400; t < now + 150 * 86400; t += 5 * 3600 + 47 * 60 + 13) check(t);
#else
  // Every 5 hours 47 minutes and 13 seconds from 1990 to 2040, the changes
  // of 2026 and the end of the unsigned 32-bit last-call field.
  for (int64_t t = utc(1990, 1, 1); t < utc(2040, 1, 1); t += 5 * 3600 + 47 * 60 + 13) check(t);
  for (const Expected& e : k2026) check(e.time);
  check(4294967295LL);
#endif
}

// "TZ" unset and set again, in either order, within one process: each
// reading follows the variable as it is at the time.
TEST(LocalTime, FollowsTzAsItChanges) {
  const int64_t time = utc(2026, 7, 1, 3, 30);  // 30 June in Eastern time, 1 July in UTC
  for (int round = 0; round < 2; ++round) {
    LocalTime t;
    {
      testing::ScopedVariable tz("TZ", "UTC0");
      ASSERT_TRUE(defaultEnv()->localTime(time, &t));
      EXPECT_EQ(t.day, 1);
      EXPECT_STREQ(t.zone, "UTC");
    }
    {
      testing::ScopedVariable tz("TZ", nullptr);
      LocalTime theirs;
      ASSERT_TRUE(defaultEnv()->localTime(time, &t));
      ASSERT_TRUE(testing::cLibraryLocalTime(time, &theirs));
      assertSameLocalTime(t, theirs, time);
    }
    {
      testing::ScopedVariable tz("TZ", kEasternZone);
      ASSERT_TRUE(defaultEnv()->localTime(time, &t));
      EXPECT_EQ(t.day, 30);
      EXPECT_STREQ(t.zone, "EDT");
    }
  }
}

TEST(LocalTime, WithTzSetTheCLibraryDecides) {
  testing::ScopedVariable tz("TZ", "UTC0");
  const Expected cases[] = {
      {"summer", utc(2026, 7, 1, 3, 30), 2026, 7, 1, 3, 30, 0, 0},
      {"new year", utc(2027, 1, 1, 0), 2027, 1, 1, 0, 0, 0, 0},
      {"April change instant", utc(2026, 4, 5, 7), 2026, 4, 5, 7, 0, 0, 0},
  };
  for (const Expected& e : cases) {
    LocalTime t;
    ASSERT_TRUE(defaultEnv()->localTime(e.time, &t)) << e.what;
    expectLocal(t, e);
    EXPECT_STREQ(t.zone, "UTC") << e.what;
  }
}

// The zones a TZ value can give (each with its rules: one without takes
// them from the machine's zone files in the GNU C library), read by the
// system itself (the Windows
// Env's reading of TZ), against the C library's reading of the same value
// (glibc on Linux; on Windows the Env's own, so there the fixed points
// below decide).
const char* const kPosixZones[] = {
    "EST5EDT,M4.1.0/2,M10.5.0/2",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "AEST-10AEDT,M10.1.0,M4.1.0/3",  // southern: daylight time over the new year
    "<+0530>-5:30",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "UTC0",
    "XST3XDT,J60/1:30,300/25",  // Julian days, a time past midnight
    "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
};

TEST(PosixTimeZone, AgreesWithTheCLibrarysReading) {
  for (const char* zone : kPosixZones) {
    SCOPED_TRACE(zone);
    PosixTimeZone parsed;
    ASSERT_TRUE(parsePosixTimeZone(zone, &parsed));
    testing::ScopedVariable tz("TZ", zone);
    auto check = [&](int64_t time) {
      LocalTime ours, theirs;
      ASSERT_TRUE(posixZoneLocalTime(parsed, time, &ours));
      ASSERT_TRUE(defaultEnv()->localTime(time, &theirs));
      assertSameLocalTime(ours, theirs, time);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_STREQ(ours.zone, theirs.zone) << time;
    };
    for (int64_t t = utc(1990, 1, 1); t < utc(2040, 1, 1); t += 4 * 3600 + 47 * 60 + 13) check(t);
    for (int year : {2024, 2025, 2026}) {
      for (unsigned month = 1; month <= 12; ++month) {
        for (unsigned day = 1; day <= 28; ++day) {
          for (int hour = 0; hour < 24; ++hour) {
            for (int delta : {-1, 0, 1}) check(utc(year, month, day, hour) + delta);
          }
        }
      }
    }
  }
}

TEST(PosixTimeZone, FixedPoints) {
  struct Case {
    const char* zone;
    Expected expected;
    const char* name;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       {"before the March change", utc(2026, 3, 29, 0, 59, 59), 2026, 3, 29, 1, 59, 59, 0},
       "CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       {"after it", utc(2026, 3, 29, 1), 2026, 3, 29, 3, 0, 0, 1},
       "CEST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       {"October change", utc(2026, 10, 25, 1), 2026, 10, 25, 2, 0, 0, 0},
       "CET"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3",
       {"southern summer", utc(2026, 1, 1, 0), 2026, 1, 1, 11, 0, 0, 1},
       "AEDT"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3",
       {"southern winter", utc(2026, 7, 1, 0), 2026, 7, 1, 10, 0, 0, 0},
       "AEST"},
      {"<+0530>-5:30", {"half an hour", utc(2026, 7, 1, 0), 2026, 7, 1, 5, 30, 0, 0}, "+0530"},
      {"EST5EDT", {"second Sunday of March", utc(2026, 3, 8, 7), 2026, 3, 8, 3, 0, 0, 1}, "EDT"},
  };
  for (const Case& c : cases) {
    PosixTimeZone zone;
    ASSERT_TRUE(parsePosixTimeZone(c.zone, &zone)) << c.zone;
    LocalTime t;
    ASSERT_TRUE(posixZoneLocalTime(zone, c.expected.time, &t)) << c.zone;
    expectLocal(t, c.expected);
    EXPECT_STREQ(t.zone, c.name) << c.expected.what;
  }
}

TEST(PosixTimeZone, RefusesWhatIsNoPosixZone) {
  for (const char* text :
       {"", ":America/New_York", "America/New_York", "ES5", "EST", "EST5EDT,M4.1.0",
        "EST5EDT,M13.1.0,M10.5.0", "EST5EDT,M4.6.0,M10.5.0", "EST5EDT,M4.1.7,M10.5.0",
        "EST5EDT,J0,J100", "EST25", "<EST5", "EST5EDT,M4.1.0/200,M10.5.0"}) {
    PosixTimeZone zone;
    EXPECT_FALSE(parsePosixTimeZone(text, &zone)) << text;
  }
}

TEST(Clock, IsTheSystemClockInWholeSeconds) {
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t now = defaultEnv()->now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

}  // namespace
}  // namespace winnow
