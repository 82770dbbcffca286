// winnow-report's console report. Judged in turn, "Users" is read a second
// time for the list: the judging keeps only a byte per user and the
// holders of refused keys, not every name, so that the report's memory
// stays small whatever the size of the board. Judged across threads, the
// list's lines are formatted beside the judging and held up to a budget,
// and only the listed users after it are read again, across threads too.
#include "tools/report_console.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/last_read.h"
#include "platform/console.h"
#include "tools/report_threads.h"

namespace winnow::report {
namespace {

// The text is handed on once this much is held.
constexpr size_t kFlushBytes = size_t{64} << 10;

// Users not listed that a read of the listed ones again takes in rather
// than end the read at them.
constexpr uint32_t kRereadGap = 2;

// The per-user byte kept between the two reads of "Users".
constexpr uint8_t kFateMask = 0x0F;
constexpr uint8_t kAliasReplacedBit = 0x10;

uint8_t codeOf(const UserFate& f) {
  return static_cast<uint8_t>(static_cast<uint8_t>(f.fate) |
                              (f.aliasReplaced ? kAliasReplacedBit : 0));
}

// The message-base directories a pack would search, each with its count
// of last-read files.
struct BaseDirectory {
  std::string name;  // with its trailing backslash
  int error = 0;     // listing it failed: ENOENT when absent
  uint32_t files = 0;
  std::string sameAs;      // a directory listed before it under another name
  bool isDefault = false;  // the default, which a board without message bases lacks
};

std::vector<BaseDirectory> surveyMessageBases() {
  std::vector<BaseDirectory> out;
  std::vector<std::pair<FileIdentity, std::string>> seen;
  uint32_t failures = 0;
  bool usesDefault = false;
  for (const std::string& directory : messageBaseDirectories(&failures, &usesDefault)) {
    BaseDirectory d;
    d.name = directory;
    d.isDefault = usesDefault && out.empty();
    if (d.name.empty() || d.name.back() != '\\') d.name += '\\';
    FileIdentity id;
    if (env()->identity(d.name, &id) == 0) {
      for (const auto& [earlier, name] : seen) {
        if (earlier == id) d.sameAs = name;
      }
      if (d.sameAs.empty()) seen.emplace_back(id, d.name);
    }
    if (d.sameAs.empty()) {
      d.error = env()->checkDirectory(d.name);
      if (d.error == 0) {
        SearchHandle search = kNoSearch;
        std::string name;
        if (env()->findFirst(d.name, kLastReadSuffix, &search, &name) == 0) {
          do {
            ++d.files;
          } while (env()->findNext(search, &name) == 0);
          env()->findClose(search);
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

void Terminal::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  appendFormatted(&text_, format, args);
  va_end(args);
  if (text_.size() >= kFlushBytes) flush();
}

void Terminal::append(std::string_view text) {
  text_ += text;
  if (text_.size() >= kFlushBytes) flush();
}

void Terminal::flush() {
  if (!text_.empty()) consoleWrite(text_.data(), text_.size());
  text_.clear();
}

void ReportConsole::remember(const UserRecord& user, const UserFate& f) {
  fates_.push_back(codeOf(f));
  if (f.duplicateOf != 0) holders_.emplace_back(f.position, f.duplicateOf);
  if (f.fate == Fate::kDuplicateName && f.heldByAlias) {
    victims_.push_back(AliasVictim{f.position, f.duplicateOf, retentionReason(user, rules_),
                                   std::string(realNameOf(user))});
  }
}

int ReportConsole::print(const SummaryTables& tables, const ReportCounts& counts, FileHandle users,
                         uint8_t* buffer) {
  printSettings(tables);
  printCounts(counts);
  printAliasVictims(users);
  printMessageBases();
  if (const int err = printList(users, buffer, counts.readCount); err != 0) {
    out_.flush();
    return err;
  }
  printThresholds(tables);
  printLevels(tables);
  printPeriods("\n\33[1;33mUsers by year of last call\33[0m\n", tables.years,
               counts.readCount == 0);
  printPeriods("\n\33[1;33mUsers by month of last call, the last 24 months\33[0m\n", tables.months,
               false);
  out_.flush();
  return 0;
}

void ReportConsole::printSettings(const SummaryTables& t) {
  out_.print("\n\33[1;33mWhat a pack would do\33[0m (nothing is changed)\n");
  if (args_.hasNow) {
    out_.print("\33[36mJudging as on %s, as a pack run that day would\33[0m\n",
               t.asOf.empty() ? "an unknown date" : t.asOf.c_str());
  }
  const RunOptions& o = args_.options;
  if (o.maxInactiveDays != 0) {
    out_.print("\33[36mDeleting users not on in more than %d days\33[0m\n", o.maxInactiveDays);
  } else if (o.maxInactiveMonths != 0) {
    out_.print("\33[36mDeleting users not on in more than %d months\33[0m\n", o.maxInactiveMonths);
  }
  if (o.exemptLevel != 0) {
    out_.print("\33[35mUsers with security level %d or higher are exempt from packing\33[0m\n",
               o.exemptLevel);
  }
}

void ReportConsole::printCounts(const ReportCounts& c) {
  out_.print("\n%10u users read\n", c.readCount);
  out_.print("%10u users deleted\n", c.deletedCount);
  out_.print("%10u duplicates (among the deleted)\n", c.duplicateCount);
  out_.print("%10u users in file\n", c.keptCount);
  if (c.unfiledCount != 0) {
    out_.print("\33[1;31m%10u users the name index could not take\33[0m\n", c.unfiledCount);
  }
  out_.print("%10u aliases changed to the real name\n", c.aliasesReplaced);
  if (c.packTooLarge) {
    out_.print(
        "\33[1;31mThe packed file would pass 4 GB: a pack would stop and change "
        "nothing\33[0m\n");
  }
  out_.print("\n\33[1;33mBy reason\33[0m\n");
  static constexpr Fate kOrder[] = {Fate::kUnusableName,  Fate::kDeleted,   Fate::kInactive,
                                    Fate::kDuplicateName, Fate::kNotFiled,  Fate::kKept,
                                    Fate::kKeptProtected, Fate::kKeptExempt};
  for (const Fate f : kOrder) {
    const char* word = fateWord(f);
    out_.print("  %-8s %-15s %10u\n", isKept(f) ? "kept" : "dropped", word[0] ? word : "active",
               c.byFate[static_cast<int>(f)]);
  }
}

std::string ReportConsole::nameAt(FileHandle users, uint32_t position, bool handle) {
  UserRecord r;
  size_t got = 0;
  const uint64_t offset = uint64_t{position - 1} * kUserRecordSize;
  if (env()->readAt(users, offset, r.bytes, sizeof r.bytes, &got) != 0 || got != sizeof r.bytes) {
    return "?";
  }
  return printableForm(handle ? handleOf(r) : realNameOf(r));
}

void ReportConsole::printAliasVictims(FileHandle users) {
  out_.print("\n\33[1;33mUsers dropped because an earlier user's alias holds their name\33[0m\n");
  if (victims_.empty()) {
    out_.print("  none\n");
    return;
  }
  auto rank = [](const AliasVictim& v) {
    return v.kept == RetentionReason::kProtected ? 0 : v.kept == RetentionReason::kExempt ? 1 : 2;
  };
  std::stable_sort(victims_.begin(), victims_.end(),
                   [&](const AliasVictim& a, const AliasVictim& b) { return rank(a) < rank(b); });
  for (const AliasVictim& v : victims_) {
    const char* why = rank(v) == 0   ? " \33[1;31m(protected)\33[0m"
                      : rank(v) == 1 ? " \33[1;31m(exempt)\33[0m"
                                     : "";
    out_.print("  %10u \"%s\"%s: the alias \"%s\" of user %u \"%s\"\n", v.position,
               printableForm(v.name).c_str(), why, nameAt(users, v.holder, true).c_str(), v.holder,
               nameAt(users, v.holder, false).c_str());
  }
}

void ReportConsole::printMessageBases() {
  out_.print("\n\33[1;33mMessage-base directories a pack would search\33[0m\n");
  const std::vector<BaseDirectory> bases = surveyMessageBases();
  if (bases.empty()) out_.print("  none\n");
  for (const BaseDirectory& d : bases) {
    const std::string name = printableText(d.name);
    if (!d.sameAs.empty()) {
      out_.print("  %s: the same directory as %s, searched once\n", name.c_str(),
                 printableText(d.sameAs).c_str());
    } else if (d.error == ENOENT && d.isDefault) {
      out_.print("  %s: absent (a board without message bases)\n", name.c_str());
    } else if (d.error == ENOENT) {
      out_.print("  %s: \33[1;31mmissing\33[0m (its last-read files would not follow the users)\n",
                 name.c_str());
    } else if (d.error != 0) {
      out_.print(
          "  %s: \33[1;31munreadable, error %d\33[0m (its last-read files would not "
          "follow the users)\n",
          name.c_str(), d.error);
    } else {
      out_.print("  %s: %u last-read files\n", name.c_str(), d.files);
    }
  }
}

namespace {

// One line of the list; `newPosition` is 0 for a dropped user.
void appendLine(std::string* out, uint32_t position, uint8_t code, uint32_t holder,
                uint32_t newPosition, std::string_view realName) {
  const auto fate = static_cast<Fate>(code & kFateMask);
  const bool keptUser = isKept(fate);
  const char* word = fateWord(fate);
  char shown[16] = "-";
  if (keptUser) std::snprintf(shown, sizeof shown, "%u", newPosition);
  std::string extra;
  if (fate == Fate::kDuplicateName) {
    extra = " (the name of user " + std::to_string(holder) + " or its alias)";
  } else if ((code & kAliasReplacedBit) != 0) {
    extra = holder != 0
                ? " (alias changed to the real name: held by user " + std::to_string(holder) + ")"
                : " (alias changed to the real name: unusable)";
  }
  appendFormat(out, "  %10u %10s  %-15s \"%s\"%s\n", position, shown,
               keptUser ? (word[0] ? word : "kept") : word, printableForm(realName).c_str(),
               extra.c_str());
}

}  // namespace

void ReportConsole::appendListLine(std::string* out, const UserRecord& user, const UserFate& f) {
  appendLine(out, f.position, codeOf(f), f.duplicateOf, f.newPosition, realNameOf(user));
}

void ReportConsole::holdListed(uint64_t first, uint32_t records, std::string text, uint32_t lines,
                               bool held) {
  holdsList_ = true;
  listed_.push_back(Listed{first, records, lines, held, held ? std::move(text) : std::string()});
}

bool ReportConsole::listsCode(uint8_t code) const {
  return args_.all || !isKept(static_cast<Fate>(code & kFateMask));
}

void ReportConsole::listUser(std::string* out, const UserRecord& user, uint64_t index,
                             uint32_t holder, uint32_t* kept, uint32_t* listed) const {
  const uint8_t code = fates_[index];
  const bool keptUser = isKept(static_cast<Fate>(code & kFateMask));
  if (keptUser) ++*kept;
  if (!listsCode(code)) return;
  ++*listed;
  appendLine(out, static_cast<uint32_t>(index + 1), code, holder, *kept, realNameOf(user));
}

int ReportConsole::printList(FileHandle users, uint8_t* buffer, uint32_t readCount) {
  out_.print(args_.all ? "\n\33[1;33mEvery user\33[0m\n"
                       : "\n\33[1;33mUsers a pack would drop\33[0m\n");
  out_.print("  %10s %10s  %-15s %s\n", "position", "new", "reason", "real name");
  uint32_t listed = 0;
  if (holdsList_) {
    const int err = printHeldList(users, buffer, &listed);
    if (listed == 0) out_.print("  none\n");
    return err;
  }
  size_t nextHolder = 0;
  uint32_t kept = 0;
  std::string line;
  const int err = forEachRecord(users, buffer, readCount, [&](const UserRecord& user, uint64_t i) {
    const uint32_t position = static_cast<uint32_t>(i + 1);
    uint32_t holder = 0;
    while (nextHolder < holders_.size() && holders_[nextHolder].first < position) ++nextHolder;
    if (nextHolder < holders_.size() && holders_[nextHolder].first == position) {
      holder = holders_[nextHolder].second;
    }
    line.clear();
    listUser(&line, user, i, holder, &kept, &listed);
    out_.append(line);
  });
  if (listed == 0) out_.print("  none\n");
  return err;
}

int ReportConsole::printHeldList(FileHandle users, uint8_t* buffer, uint32_t* listed) {
  // The users whose lines were not held are read again, a stretch at a
  // time in the reads the list makes when it reads "Users" through, and
  // listed as printList lists them. Each read depends only on the count of
  // kept users before it, worked out here from the fates, so the reads are
  // read and formatted across threads and printed in file order.
  struct Reread {
    uint64_t first = 0;
    uint32_t records = 0;
    uint32_t keptBefore = 0;
    size_t piece = 0;  // its stretch in listed_
  };
  std::vector<Reread> rereads;
  uint32_t kept = 0;
  uint32_t most = 0;
  for (size_t p = 0; p < listed_.size(); ++p) {
    const Listed& piece = listed_[p];
    for (uint32_t done = 0; done < piece.records;) {
      const uint32_t batch = piece.held ? piece.records
                                        : std::min<uint32_t>(piece.records - done,
                                                             static_cast<uint32_t>(kBatchRecords));
      if (!piece.held) rereads.push_back(Reread{piece.first + done, batch, kept, p});
      most = std::max(most, piece.held ? 0 : batch);
      for (uint32_t i = 0; i < batch; ++i) {
        kept += isKept(static_cast<Fate>(fates_[piece.first + done + i] & kFateMask)) ? 1 : 0;
      }
      done += batch;
    }
  }
  const auto reread = [&](size_t k, uint8_t* into, WorkedPiece* out) {
    const Reread& r = rereads[k];
    // Only the listed users are read, in runs that take in short gaps of
    // users not listed: the copy out of the page cache is the cost here,
    // and a read more costs more than a few records copied. A read that
    // comes short is the end of the file, cut since it was judged; it ends
    // the list, as the end of the file ends it when it is read through.
    uint32_t whole = r.records;
    for (uint32_t from = 0; from < r.records;) {
      if (!listsCode(fates_[r.first + from])) {
        ++from;
        continue;
      }
      uint32_t to = from + 1;
      for (uint32_t gap = 0; to + gap < r.records && gap <= kRereadGap;) {
        if (listsCode(fates_[r.first + to + gap])) {
          to += gap + 1;
          gap = 0;
        } else {
          ++gap;
        }
      }
      size_t got = 0;
      const size_t want = size_t{to - from} * kUserRecordSize;
      if (const int err = env()->readAt(users, (r.first + from) * kUserRecordSize,
                                        into + size_t{from} * kUserRecordSize, want, &got);
          err != 0) {
        out->error = err;
        return;
      }
      if (got < want) {
        whole = from + static_cast<uint32_t>(got / kUserRecordSize);
        break;
      }
      from = to;
    }
    auto holder =
        std::lower_bound(holders_.begin(), holders_.end(),
                         std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(r.first + 1), 0));
    uint32_t keptSoFar = r.keptBefore;
    for (uint32_t i = 0; i < whole; ++i) {
      const uint64_t index = r.first + i;
      const auto position = static_cast<uint32_t>(index + 1);
      while (holder != holders_.end() && holder->first < position) ++holder;
      const uint32_t held =
          holder != holders_.end() && holder->first == position ? holder->second : 0;
      // A user not listed is only counted; its record may not have been read.
      listUser(&out->text, *reinterpret_cast<const UserRecord*>(into + size_t{i} * kUserRecordSize),
               index, held, &keptSoFar, &out->lines);
    }
    out->cut = whole < r.records;
  };
  // The held stretches are printed as the reads reach them.
  size_t nextPiece = 0;
  int error = 0;
  const auto printHeldBefore = [&](size_t piece) {
    for (; nextPiece < piece; ++nextPiece) {
      if (!listed_[nextPiece].held) continue;
      out_.append(listed_[nextPiece].text);
      *listed += listed_[nextPiece].lines;
    }
  };
  size_t handed = 0;
  bool ended = false;  // by a failed read or the file's end
  const auto handOn = [&](WorkedPiece& out) {
    const Reread& r = rereads[handed++];
    printHeldBefore(r.piece);
    nextPiece = r.piece + 1;
    if (out.error != 0) {
      error = out.error;
      ended = true;
    } else {
      out_.append(out.text);
      *listed += out.lines;
      ended = out.cut;
    }
    return !ended;
  };
  bool across = false;
  if (env()->takesCallsFromThreads() && rereads.size() > 1) {
    across =
        workInOrderAcrossThreads(rereads.size(), size_t{most} * kUserRecordSize, reread, handOn);
  }
  if (!across) {
    for (size_t k = 0; k < rereads.size() && !ended; ++k) {
      WorkedPiece out;
      reread(k, buffer, &out);
      handOn(out);
    }
  }
  if (ended) return error;
  printHeldBefore(listed_.size());
  return 0;
}

void ReportConsole::printThresholds(const SummaryTables& t) {
  if (rules_.exemptLevel != 0) {
    out_.print(
        "\n\33[1;33mUsers each limit would drop, levels %d and up exempt\33[0m "
        "(duplicates not counted)\n",
        rules_.exemptLevel);
  } else {
    out_.print("\n\33[1;33mUsers each limit would drop\33[0m (duplicates not counted)\n");
  }
  for (const SummaryTables::Threshold& row : t.thresholds) {
    out_.print("  %-7s %10u  %5.1f%%\n", row.limit.c_str(), row.dropped, row.share);
  }
}

void ReportConsole::printLevels(const SummaryTables& t) {
  out_.print(
      "\n\33[1;33mUsers by security level\33[0m (saved: kept by the exemption, dropped "
      "without it)\n");
  out_.print("  %10s %10s %10s %10s %10s\n", "level", "users", "kept", "dropped", "saved");
  for (const SummaryTables::Level& row : t.levels) {
    char level[16] = "other";
    if (!row.other) std::snprintf(level, sizeof level, "%u", row.level);
    char saved[16] = "-";
    if (row.exempt || row.other) std::snprintf(saved, sizeof saved, "%u", row.saved);
    out_.print("  %10s %10u %10u %10u %10s\n", level, row.users, row.kept, row.dropped, saved);
  }
  if (t.levels.empty()) out_.print("  none\n");
}

void ReportConsole::printPeriods(const char* title, const std::vector<SummaryTables::Period>& rows,
                                 bool none) {
  out_.print("%s", title);
  uint32_t most = 0;
  for (const SummaryTables::Period& row : rows) most = std::max(most, row.users);
  for (const SummaryTables::Period& row : rows) {
    const int width =
        most == 0 ? 0 : static_cast<int>((uint64_t{row.users} * 50 + most - 1) / most);
    out_.print("  %-7s %10u  %s\n", row.label.c_str(), row.users,
               std::string(static_cast<size_t>(width), '#').c_str());
  }
  if (none) out_.print("  none\n");
}

}  // namespace winnow::report
