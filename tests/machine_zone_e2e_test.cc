// The machine's own zone through the real binary: with "TZ" unset, a pack
// judges every last call by the local day the machine's zone gives it, as
// the C library reads that zone in the same environment. The test holds on
// a machine in any zone; on one whose zone is not US Eastern time it also
// shows users whose fate the Eastern day would have changed.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "platform/env.h"
#include "platform/local_time.h"
#include "support/board_fixture.h"
#include "support/env_testing.h"
#include "support/machine_zone.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::makeUser;
using testing::TempDir;

constexpr int64_t kStep = 15 * 60;    // between two users' last calls
constexpr int64_t kSpan = 3 * 86400;  // from the oldest last call to now
constexpr int32_t kMaxDays = 1;       // /D1: a last call the day before yesterday goes

// "Caller AA", "Caller AB", ...: names no two of which are alike.
std::string callerName(size_t i) {
  return std::string("Caller ") + static_cast<char>('A' + i / 26) + static_cast<char>('a' + i % 26);
}

bool easternLocalTime(int64_t time, LocalTime* out) {
  PosixTimeZone zone;
  return parsePosixTimeZone(testing::kEasternZone, &zone) && posixZoneLocalTime(zone, time, out);
}

// The day count from `lastCall` to `now` in the zone `convert` gives.
template <typename Convert>
int64_t daysBetween(Convert convert, int64_t lastCall, int64_t now) {
  LocalTime last, today;
  EXPECT_TRUE(convert(lastCall, &last));
  EXPECT_TRUE(convert(now, &today));
  return testing::simplifiedDayNumber(today) - testing::simplifiedDayNumber(last);
}

struct Outcome {
  bool sameDay = false;           // the machine's date was the same before and after the run
  std::vector<bool> kept;         // per user, as the machine's day count says
  std::vector<bool> keptEastern;  // per user, as the Eastern day count would say
  testing::ProcessResult run;
};

// One pack of callers at every quarter hour of the last three days, with
// TZ unset for the program and for the C library of this process alike.
Outcome packWithTzUnset() {
  testing::ScopedVariable zone("TZ", nullptr);
  Outcome o;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  LocalTime before;
  EXPECT_TRUE(testing::cLibraryLocalTime(now, &before));

  std::vector<UserRecord> users;
  for (int64_t t = now - kSpan; t <= now; t += kStep) {
    const size_t i = users.size();
    users.push_back(makeUser(callerName(i), "", "Here", 10, 0, static_cast<uint32_t>(t),
                             static_cast<uint32_t>(100 + i)));
    o.kept.push_back(daysBetween(testing::cLibraryLocalTime, t, now) <= kMaxDays);
    o.keptEastern.push_back(daysBetween(easternLocalTime, t, now) <= kMaxDays);
  }
  TempDir dir;
  testing::writeFile(dir.file("Users"), testing::usersFileBytes(users));
  testing::writeFile(dir.file("User.Name.Index"), "an index written by another program");
  o.run = testing::runProgram(WINNOW_BINARY, {"/D" + std::to_string(kMaxDays)}, dir.path(),
                              {{"TZ", testing::kUnset},
                               {"XMSG", testing::kUnset},
                               {"XXMSG", testing::kUnset},
                               {"NO_COLOR", "1"}});

  LocalTime after;
  EXPECT_TRUE(testing::cLibraryLocalTime(static_cast<int64_t>(std::time(nullptr)), &after));
  o.sameDay = before.year == after.year && before.month == after.month && before.day == after.day;
  return o;
}

TEST(MachineZone, WithTzUnsetAPackJudgesByTheMachinesDay) {
  Outcome o;
  // A run that spans the machine's midnight judges by a day the test did
  // not count with: run again.
  for (int attempt = 0; attempt < 3 && !o.sameDay; ++attempt) o = packWithTzUnset();
  ASSERT_TRUE(o.sameDay) << "every run spanned a local midnight";
  ASSERT_EQ(o.run.exitCode, 0) << o.run.out << o.run.err;

  size_t dropped = 0;
  for (size_t i = 0; i < o.kept.size(); ++i) {
    const std::string name = callerName(i);
    const bool copied = o.run.out.find("Copied \"" + name + "\" from Here\n") != std::string::npos;
    const bool deleted = o.run.out.find("Deleted \"" + name + "\"...\n") != std::string::npos;
    EXPECT_NE(copied, deleted) << name;
    EXPECT_EQ(copied, o.kept[i]) << name << " (" << i * kStep / 60 << " minutes after the first)";
    if (!o.kept[i]) ++dropped;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, o.kept.size());
  EXPECT_NE(o.run.out.find("\n" + std::to_string(o.kept.size() - dropped) + " users in file\n"),
            std::string::npos)
      << o.run.out;

  // Where the machine's zone is not Eastern time, some callers' fate turns
  // on it: the pack above told the zones apart.
  testing::ScopedVariable zone("TZ", nullptr);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  LocalTime machine, eastern;
  ASSERT_TRUE(testing::cLibraryLocalTime(now, &machine));
  ASSERT_TRUE(easternLocalTime(now, &eastern));
  const int64_t apart = secondsOfReading(machine) - secondsOfReading(eastern);
  if (apart >= kStep || apart <= -kStep) {
    EXPECT_NE(o.kept, o.keptEastern) << "the machine's zone is " << apart << " s from Eastern time";
  }
}

}  // namespace
}  // namespace winnow
