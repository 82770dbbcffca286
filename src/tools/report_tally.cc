// winnow-report's tallies. The threshold table judges every user again by
// the rules without their thresholds and compares the rules' own counts,
// so that its figures are those a pack with each limit would reach.
#include "tools/report_tally.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace winnow::report {

// "%04d-%02d-%02dT%02d:%02d:%02d" of the time, written out by hand: the CSV
// holds one per user, and the C library's formatting cost more than the
// rest of the row. A field out of its width (a year past 9999, say) is
// written as the C library would write it.
std::string isoTime(const LocalTime& t) {
  std::string text;
  appendIsoTime(&text, t);
  return text;
}

void appendIsoTime(std::string* out, const LocalTime& t) {
  const int year = t.year + 1900;
  const int fields[] = {t.month + 1, t.day, t.hour, t.minute, t.second};
  bool plain = year >= 0 && year <= 9999;
  for (const int f : fields) plain = plain && f >= 0 && f <= 99;
  if (!plain) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, fields[0], fields[1],
                  fields[2], fields[3], fields[4]);
    out->append(text);
    return;
  }
  char text[] = "0000-00-00T00:00:00";
  text[0] = static_cast<char>('0' + year / 1000);
  text[1] = static_cast<char>('0' + year / 100 % 10);
  text[2] = static_cast<char>('0' + year / 10 % 10);
  text[3] = static_cast<char>('0' + year % 10);
  for (size_t i = 0; i < std::size(fields); ++i) {
    text[5 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
    text[6 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
  }
  out->append(text, sizeof text - 1);
}

std::string isoDate(const LocalTime& t) { return isoTime(t).substr(0, 10); }
namespace {

// At most this many rows of the level table; the least populated levels
// beyond them share one row.
constexpr size_t kLevelRows = 40;
constexpr int kMonthRows = 24;

int32_t monthNumber(const LocalTime& t) { return (t.year + 1900) * 12 + t.month; }

// The last call's local time whole (the sheets show its time of day);
// today's date through `today`.
Dates datesOf(const UserRecord& user, int64_t now, LocalDates* today) {
  Dates d;
  d.converted = env()->localTime(static_cast<int64_t>(lastCallTimeOf(user)), &d.lastCall);
  if (d.converted) {
    d.days = daysSinceLastCall(d.lastCall, now, today);
    d.months = monthsSinceLastCall(d.lastCall, now, today);
  }
  return d;
}

bool exceeds(int32_t count, int32_t threshold) {
  return static_cast<uint32_t>(count) > static_cast<uint32_t>(threshold);
}

bool isInactive(RetentionReason reason) {
  return reason == RetentionReason::kInactiveDays || reason == RetentionReason::kInactiveMonths;
}

}  // namespace

Dates Tally::add(const UserRecord& user, const UserFate& fate) {
  const Dates dates = datesOf(user, rules_.now, &dates_);
  count(user, fate, dates);
  return dates;
}

void Tally::count(const UserRecord& user, const UserFate& fate, const Dates& dates) {
  addThresholds(user, dates);
  addLevel(user, fate);
  if (dates.converted) {
    ++years_[dates.lastCall.year + 1900];
    ++months_[monthNumber(dates.lastCall)];
  } else {
    ++undatedUsers_;
  }
}

void Tally::merge(const Tally& other) {
  thresholds_.always += other.thresholds_.always;
  for (size_t i = 0; i < std::size(Thresholds::kDays); ++i) {
    thresholds_.days[i] += other.thresholds_.days[i];
  }
  for (size_t i = 0; i < std::size(Thresholds::kMonths); ++i) {
    thresholds_.months[i] += other.thresholds_.months[i];
  }
  for (const auto& [number, n] : other.levels_) {
    Level& level = levels_[number];
    level.users += n.users;
    level.kept += n.kept;
    level.saved += n.saved;
  }
  for (const auto& [year, n] : other.years_) years_[year] += n;
  for (const auto& [month, n] : other.months_) months_[month] += n;
  undatedUsers_ += other.undatedUsers_;
}

void Tally::addThresholds(const UserRecord& user, const Dates& dates) {
  // Without thresholds the rules stop before the dates: what is left
  // after the name, flag and level tests is judged here by the rules' own
  // counts, compared as the rules compare them.
  const RetentionReason base =
      retentionReason(user, RetentionRules{0, 0, rules_.exemptLevel, rules_.now});
  if (base == RetentionReason::kUnusableName || base == RetentionReason::kDeleted) {
    ++thresholds_.always;
    return;
  }
  if (base != RetentionReason::kActive || !dates.converted) return;
  for (size_t i = 0; i < std::size(Thresholds::kDays); ++i) {
    thresholds_.days[i] += exceeds(dates.days, Thresholds::kDays[i]);
  }
  for (size_t i = 0; i < std::size(Thresholds::kMonths); ++i) {
    thresholds_.months[i] += exceeds(dates.months, Thresholds::kMonths[i]);
  }
}

void Tally::addLevel(const UserRecord& user, const UserFate& f) {
  Level& level = levels_[securityLevelOf(user)];
  ++level.users;
  if (isKept(f.fate)) ++level.kept;
  if (f.fate == Fate::kKeptExempt &&
      isInactive(retentionReason(
          user, RetentionRules{rules_.maxInactiveDays, rules_.maxInactiveMonths, 0, rules_.now},
          &dates_))) {
    ++level.saved;
  }
}

bool Tally::isExempt(uint32_t level) const {
  return rules_.exemptLevel != 0 && level >= static_cast<uint32_t>(rules_.exemptLevel);
}

SummaryTables Tally::summarise(const ReportCounts& c) {
  SummaryTables t;
  t.exemptLevel = rules_.exemptLevel;
  LocalTime today;
  const bool dated = env()->localTime(rules_.now, &today);
  if (dated) t.asOf = isoDate(today);
  t.counts = {{"users read", c.readCount},
              {"users deleted", c.deletedCount},
              {"duplicates (among the deleted)", c.duplicateCount},
              {"users in file", c.keptCount},
              {"users the name index could not take", c.unfiledCount},
              {"aliases changed to the real name", c.aliasesReplaced}};
  auto threshold = [&](const char* sw, int32_t value, uint32_t inactive) {
    const uint32_t dropped = inactive + thresholds_.always;
    const double share = c.readCount == 0 ? 0.0 : 100.0 * dropped / c.readCount;
    t.thresholds.push_back({std::string("/") + sw + std::to_string(value), dropped, share});
  };
  for (size_t i = 0; i < std::size(Thresholds::kDays); ++i) {
    threshold("D", Thresholds::kDays[i], thresholds_.days[i]);
  }
  for (size_t i = 0; i < std::size(Thresholds::kMonths); ++i) {
    threshold("M", Thresholds::kMonths[i], thresholds_.months[i]);
  }

  // The most populated levels one by one, in the order of the levels.
  std::vector<std::pair<uint32_t, Level>> levels(levels_.begin(), levels_.end());
  if (levels.size() > kLevelRows) {
    std::stable_sort(levels.begin(), levels.end(),
                     [](const auto& a, const auto& b) { return a.second.users > b.second.users; });
    std::sort(levels.begin(), levels.begin() + (kLevelRows - 1),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  SummaryTables::Level other{.other = true};
  for (size_t i = 0; i < levels.size(); ++i) {
    const auto& [level, n] = levels[i];
    const bool exempt = isExempt(level);
    SummaryTables::Level row{false, level, n.users, n.kept, n.users - n.kept, exempt, n.saved};
    if (levels.size() > kLevelRows && i >= kLevelRows - 1) {
      other.users += row.users;
      other.kept += row.kept;
      other.dropped += row.dropped;
      other.saved += row.saved;
    } else {
      t.levels.push_back(row);
    }
  }
  if (other.users != 0) t.levels.push_back(other);

  for (const auto& [year, n] : years_) t.years.push_back({std::to_string(year), n});
  if (undatedUsers_ != 0) t.years.push_back({"unknown", undatedUsers_});
  if (dated) {
    const int32_t current = monthNumber(today);
    for (int32_t m = current - (kMonthRows - 1); m <= current; ++m) {
      char label[16];
      std::snprintf(label, sizeof label, "%04d-%02d", m / 12, m % 12 + 1);
      const auto found = months_.find(m);
      t.months.push_back({label, found == months_.end() ? 0 : found->second});
    }
    uint32_t later = 0;
    for (auto it = months_.upper_bound(current); it != months_.end(); ++it) later += it->second;
    if (later != 0) t.months.push_back({"later", later});
  }
  return t;
}

}  // namespace winnow::report
