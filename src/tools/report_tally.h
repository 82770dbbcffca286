// winnow-report's tallies: each user's dates as the rules count them, and
// the tables of the report's end gathered user by user: how many users
// each inactivity limit would drop, the users of each security level, and
// the users by year and month of their last call.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <string>

#include "pack/retention.h"
#include "pack/user_record.h"
#include "platform/env.h"
#include "tools/report_judging.h"
#include "tools/report_sheet.h"

namespace winnow::report {

// "YYYY-MM-DDTHH:MM:SS" of a local time, and its first ten characters.
std::string isoTime(const LocalTime& t);
void appendIsoTime(std::string* out, const LocalTime& t);
std::string isoDate(const LocalTime& t);

// The rules' counts of one user, for the CSV, the threshold table and the
// histograms.
struct Dates {
  bool converted = false;  // the last call could be converted to a local time
  LocalTime lastCall;      // whole, with its time of day (the sheets show it)
  int32_t days = 0;        // days since the last call, as the rules count them
  int32_t months = 0;      // months since it, likewise
};

// The tables, filled one user at a time in file order.
class Tally {
 public:
  // `rules` as the report judges by, `now` set.
  explicit Tally(const RetentionRules& rules) : rules_(rules) {}

  // Counts the user, judged `fate`, in every table; its dates, which the
  // CSV shows as well, are returned.
  Dates add(const UserRecord& user, const UserFate& fate);

  // The same count with the user's dates worked out already (as add
  // works them out), for tallies kept on several threads.
  void count(const UserRecord& user, const UserFate& fate, const Dates& dates);

  // Adds what `other`, a tally of the same rules over other users, has
  // counted: the tables then hold the users of both, as though one tally
  // had counted them all, in any order.
  void merge(const Tally& other);

  // The tables for the counts of the whole judging.
  SummaryTables summarise(const ReportCounts& counts);

 private:
  // How many users each threshold of the table would drop by the rules
  // alone (duplicates left out), with the exempt level given.
  struct Thresholds {
    static constexpr int32_t kDays[] = {30, 90, 180, 365, 730};
    static constexpr int32_t kMonths[] = {6, 12, 24};
    uint32_t always = 0;  // unusable names and deleted users: dropped whatever the threshold
    uint32_t days[std::size(kDays)] = {};
    uint32_t months[std::size(kMonths)] = {};
  };
  // The users of one security level.
  struct Level {
    uint32_t users = 0;
    uint32_t kept = 0;
    uint32_t saved = 0;  // kept by the exemption, dropped by the rules without it
  };

  void addThresholds(const UserRecord& user, const Dates& dates);
  void addLevel(const UserRecord& user, const UserFate& fate);
  bool isExempt(uint32_t level) const;

  RetentionRules rules_;
  Thresholds thresholds_;
  std::map<uint32_t, Level> levels_;
  std::map<int32_t, uint32_t> years_;
  std::map<int32_t, uint32_t> months_;  // (year * 12 + month) of the last calls
  uint32_t undatedUsers_ = 0;
  LocalDates dates_;  // the local dates of the tallies' conversions
};

}  // namespace winnow::report
