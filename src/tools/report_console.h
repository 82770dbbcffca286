// winnow-report's console report: the settings it judged by, the counts a
// pack would print and the counts by reason, the users dropped because an
// earlier user's alias holds their name, the message-base directories a
// pack would search, the list of dropped (or of all) users, and the
// tables of the end. What the list needs of each user is remembered
// while the board is judged; the names it shows are read again from
// "Users" when it is printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/retention.h"
#include "pack/user_record.h"
#include "platform/env.h"
#include "tools/report_args.h"
#include "tools/report_judging.h"
#include "tools/report_sheet.h"

namespace winnow::report {

// Terminal text gathered and handed to the console writer in large pieces:
// a line per user, one write each, would cost more than the judging. Every
// piece ends where a call of print ended, so no colour sequence is split.
// What is held is written when the Terminal goes.
class Terminal {
 public:
  ~Terminal() { flush(); }
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Text of whole lines, as print would have gathered it.
  void append(std::string_view text);
  void flush();

 private:
  std::string text_;
};

class ReportConsole {
 public:
  // `rules` as the report judges by, `now` set.
  ReportConsole(const Arguments& args, const RetentionRules& rules) : args_(args), rules_(rules) {}

  // Remembers what the report needs of one judged user; called for every
  // user in file order.
  void remember(const UserRecord& user, const UserFate& f);

  // Whether the list shows the user.
  bool lists(const UserFate& f) const { return args_.all || !isKept(f.fate); }
  // Appends the user's line of the list to *out, as the list prints it.
  static void appendListLine(std::string* out, const UserRecord& user, const UserFate& f);

  // The lines of the listed users among `records` users from the 0-based
  // `first`, gathered while they were judged (`lines` of them), in file
  // order, one call after another from the first user on; once any are
  // given, the list is printed from them instead of from "Users". Without
  // `text` (held false) those users are read again when the list is
  // printed.
  void holdListed(uint64_t first, uint32_t records, std::string text, uint32_t lines, bool held);

  // Prints the whole report, reading the names it shows from `users`
  // through `buffer` (kBatchBytes), and hands it all to the console. 0, or
  // the error of a read of "Users", everything before it printed.
  int print(const SummaryTables& tables, const ReportCounts& counts, FileHandle users,
            uint8_t* buffer);

 private:
  // A user dropped because an earlier user's alias holds the name's key.
  struct AliasVictim {
    uint32_t position = 0;
    uint32_t holder = 0;
    RetentionReason kept = RetentionReason::kActive;  // why the rules would have kept it
    std::string name;
  };

  void printSettings(const SummaryTables& t);
  void printCounts(const ReportCounts& c);
  std::string nameAt(FileHandle users, uint32_t position, bool handle);
  void printAliasVictims(FileHandle users);
  void printMessageBases();
  int printList(FileHandle users, uint8_t* buffer, uint32_t readCount);
  // printList's lines from what holdListed kept; the users read again are
  // read and formatted across threads where the Env takes calls from them.
  int printHeldList(FileHandle users, uint8_t* buffer, uint32_t* listed);
  // Whether the list shows a user of the byte `fates_` keeps.
  bool listsCode(uint8_t code) const;
  // Appends to *out the line of the user at the 0-based `index`, when the
  // list shows it; `user` is looked at only then. Safe from any thread.
  void listUser(std::string* out, const UserRecord& user, uint64_t index, uint32_t holder,
                uint32_t* kept, uint32_t* listed) const;
  void printThresholds(const SummaryTables& t);
  void printLevels(const SummaryTables& t);
  void printPeriods(const char* title, const std::vector<SummaryTables::Period>& rows, bool none);

  const Arguments& args_;
  RetentionRules rules_;
  Terminal out_;
  std::vector<uint8_t> fates_;  // per user: the fate, and whether the alias was replaced
  std::vector<std::pair<uint32_t, uint32_t>> holders_;  // position, holder; in file order
  std::vector<AliasVictim> victims_;
  // The listed users' lines gathered while judging, a piece per stretch of
  // users.
  struct Listed {
    uint64_t first = 0;
    uint32_t records = 0;
    uint32_t lines = 0;
    bool held = false;
    std::string text;
  };
  std::vector<Listed> listed_;
  bool holdsList_ = false;
};

}  // namespace winnow::report
