// winnow-undo (see undo.h).
#include "tools/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/last_read.h"
#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/local_time.h"
#include "platform/progress.h"
#include "platform/scoped.h"
#include "run/board_files.h"
#include "run/commit.h"
#include "run/last_pack.h"
#include "run/run_lock.h"

namespace winnow::undo {
namespace {

constexpr char kUsage[] =
    "usage: winnow-undo [--check]\n"
    "  run in the board directory: puts the board back as it was before the last pack;\n"
    "  --check says what the last pack did and whether it can be undone, changing nothing\n";

std::string quoted(const std::string& path) {
  std::string q = "\"";
  q += printableText(path);
  q += '"';
  return q;
}

// 0 with *there and *size (a name that is no regular file has no size:
// it counts as there, of size UINT64_MAX), or the error.
int sizeOf(const std::string& path, bool* there, uint64_t* size) {
  ScopedFile file;
  const int rc = env()->openReadOnly(path, file.out());
  *there = rc != ENOENT;
  *size = UINT64_MAX;
  if (rc == ENOENT) return 0;
  if (rc == EISDIR || rc == EINVAL) return 0;
  if (rc != 0) return rc;
  return env()->fileSize(file.get(), size);
}

bool exists(const std::string& path, int* error) {
  bool there = false;
  *error = env()->pathExists(path, &there);
  return *error != 0 || there;
}

// One half of the pair: the pack left the new file under the board's
// name and the old one under the back-up name; put back by hand, the old
// one is under the board's name, and the back-up name is free or still
// holds the same file (put back as a copy).
std::string checkHalf(const char* name, const char* backup, const FileFingerprint& packed,
                      const FileFingerprint& original, int* error) {
  bool same = false;
  if ((*error = fileIs(name, packed, &same)) != 0) return std::string("reading ") + quoted(name);
  if (same) {
    if ((*error = fileIs(backup, original, &same)) != 0) return std::string("reading ") + quoted(backup);
    if (!same) return quoted(backup) + " is not the file the last pack replaced";
    return "";
  }
  if ((*error = fileIs(name, original, &same)) != 0) return std::string("reading ") + quoted(name);
  if (!same) return quoted(name) + " is not the file the last pack left";
  // Put back by hand, renamed (the back-up name is free) or copied (the
  // back-up is still the original).
  const bool backupThere = exists(backup, error);
  if (*error != 0) return std::string("looking for ") + quoted(backup);
  if (!backupThere) return "";
  if ((*error = fileIs(backup, original, &same)) != 0) {
    return std::string("reading ") + quoted(backup);
  }
  return same ? "" : quoted(backup) + " is not the file the last pack replaced";
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The steps of an undo that has begun, each done only where it is not done
// yet. True when every one went through.
bool putBack(const RunJournal& record) {
  Env* e = env();
  bool done = true;
  auto restore = [&](const std::string& backup, const std::string& name) {
    int error = 0;
    if (!exists(backup, &error) && error == 0) return;  // put back already
    if (error == 0) error = e->renameReplace(backup, name);
    if (error != 0 && error != ENOENT) {
      consolePrintf("Error %d renaming %s\n", error, quoted(backup).c_str());
      done = false;
    }
  };
  restore(kOldUsersName, kUsersName);
  restore(kOldIndexName, kIndexName);
  if (const int rc = e->flushDirectory(kBoardDirectory)) {
    consolePrintf("Error %d flushing the board directory\n", rc);
    done = false;
  }
  std::vector<std::string> lastRead;
  for (const LastReadReplacement& r : record.lastRead) lastRead.push_back(r.path);
  done = stepsByDirectory(lastRead, [&](const std::string& path) {
           restore(lastReadBackupOf(path), path);
         }) && done;
  std::string failed;
  if (const int rc = restoreOfflineTags(record.tagNames, kTagBackupDirectory, &failed)) {
    consolePrintf("Error %d putting back the offline tags (%s)\n", rc, quoted(failed).c_str());
    done = false;
  }
  return done;
}

void describe(const RunJournal& record, const char* name) {
  consolePrintf("The last pack (\"%s\"): %s\n", name, describeTime(record.startedAt).c_str());
  consolePrintf("Switches: %s\n", describeSwitches(record).c_str());
  consolePrintf("Users: %u read, %u kept, %u deleted (%u duplicates)\n", record.readCount,
                record.keptCount, record.deletedCount, record.duplicateCount);
  if (record.keepsBackups()) {
    // The record holds at most 2^32 - 1 of either (its counts are 32-bit).
    consolePrintf("Kept: \"%s\", \"%s\", last-read files: %u, offline-tag files: %u\n",
                  kOldUsersName, kOldIndexName, static_cast<unsigned>(record.lastRead.size()),
                  static_cast<unsigned>(record.tagNames.size()));
  }
}

int refuse(const std::string& why) {
  consolePrintf("Cannot undo the last pack: %s; nothing was changed\n", why.c_str());
  return kExitRefused;
}

int finish(const RunJournal& record) {
  if (!putBack(record)) {
    consolePrintf("The undo is not finished (\"%s\" stays): run winnow-undo again\n",
                  kUndoRecordName);
    return kExitIncomplete;
  }
  Env* e = env();
  int rc = e->deleteFile(kUndoRecordName);
  if (rc == 0 || rc == ENOENT) rc = e->flushDirectory(kBoardDirectory);
  if (rc != 0) {
    consolePrintf("Error %d removing \"%s\": run winnow-undo again\n", rc, kUndoRecordName);
    return kExitIncomplete;
  }
  consolePrintf("The board is as it was before the pack of %s\n",
                describeTime(record.startedAt).c_str());
  return kExitDone;
}

}  // namespace

std::string describeTime(int64_t time) {
  LocalTime t;
  if (!env()->localTime(time, &t)) return "an unknown time";
  const int64_t offset = (secondsOfReading(t) - time) / 60;
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", t.year + 1900,
                t.month + 1, t.day, t.hour, t.minute, t.second, offset < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return text;
}

std::string describeSwitches(const RunJournal& record) {
  const JournalSwitches& s = record.switches;
  std::string out;
  auto add = [&out](const std::string& one) { out += (out.empty() ? "" : " ") + one; };
  if (s.quiet) add("/Q");
  if (s.maxInactiveDays != 0) {
    add("/D" + std::to_string(s.maxInactiveDays));
  } else if (s.maxInactiveMonths != 0) {
    add("/M" + std::to_string(s.maxInactiveMonths));
  }
  if (s.exemptLevel != 0) add("/E" + std::to_string(s.exemptLevel));
  if (record.killBackups) add("/K");
  if (s.renumberIds) add("/R");
  return out.empty() ? "none" : out;
}

std::string whyNotUndoable(const RunJournal& record, int* error) {
  *error = 0;
  if (!record.keepsBackups()) return "the last pack kept no back-ups (/K)";
  if (std::string why = checkHalf(kUsersName, kOldUsersName, record.newUsers, record.oldUsers,
                                  error);
      !why.empty()) {
    return why;
  }
  if (std::string why = checkHalf(kIndexName, kOldIndexName, record.newIndex,
                                  record.oldIndex, error);
      !why.empty()) {
    return why;
  }
  for (const LastReadReplacement& r : record.lastRead) {
    const std::string backup = lastReadBackupOf(r.path);
    bool backupThere = false;
    uint64_t backupSize = 0;
    if ((*error = sizeOf(backup, &backupThere, &backupSize)) != 0) {
      return std::string("reading ") + quoted(backup);
    }
    bool same = false;
    if ((*error = fileIs(r.path, {r.size, r.crc}, &same)) != 0) {
      return std::string("reading ") + quoted(r.path);
    }
    if (same) {
      if (!backupThere || backupSize != r.originalSize) {
        return quoted(backup) + " is not the file the last pack kept";
      }
      continue;
    }
    // Put back by hand: the original's size under its name, no back-up.
    bool there = false;
    uint64_t size = 0;
    if ((*error = sizeOf(r.path, &there, &size)) != 0) return std::string("reading ") + quoted(r.path);
    if (backupThere || !there || size != r.originalSize) {
      return quoted(r.path) + " is not the file the last pack left";
    }
  }
  std::vector<std::string> tags;
  std::vector<std::string> backups;
  std::string failed;
  if ((*error = listOfflineTags(kTagBackupDirectory, &tags, &backups, &failed)) != 0) {
    return std::string("reading ") + quoted(failed);
  }
  for (const std::string& name : record.tagNames) {
    if (contains(backups, name) && contains(tags, name)) {
      std::string tag = "System\\Offline_Tags\\";
      tag += name;
      return quoted(tag) + " is there again";
    }
  }
  return "";
}

void printLastPack() {
  RunJournal record;
  const char* name = kUndoRecordName;
  std::string why;
  int error = 0;
  JournalState state = loadJournal(name, &record, &why, &error);
  if (state == JournalState::kAbsent) {
    name = kRecordName;
    state = loadJournal(name, &record, &why, &error);
  }
  if (state == JournalState::kAbsent) return;
  consolePrintf("\n\33[1;33mThe last pack\33[0m (\"%s\")\n", name);
  if (state == JournalState::kDamaged) {
    if (error != 0) {
      consolePrintf("Error %d reading \"%s\": it cannot be undone\n", error, name);
    } else {
      consolePrintf("\"%s\" is damaged (%s): it cannot be undone\n", name, why.c_str());
    }
    return;
  }
  consolePrintf("%s, switches %s: %u users read, %u kept, %u deleted\n",
                describeTime(record.startedAt).c_str(), describeSwitches(record).c_str(),
                record.readCount, record.keptCount, record.deletedCount);
  if (state == JournalState::kUntrusted) {
    consolePrintf("It cannot be undone: \"%s\" cannot be trusted: %s\n", name, why.c_str());
  } else if (name == kUndoRecordName) {
    consolePrintf("An undo of it is not finished: run winnow-undo to finish it\n");
  } else if (why = whyNotUndoable(record, &error); error != 0) {
    consolePrintf("Error %d %s: it cannot be told whether it can be undone\n", error,
                  why.c_str());
  } else if (!why.empty()) {
    consolePrintf("It cannot be undone: %s\n", why.c_str());
  } else {
    consolePrintf("It can be undone with winnow-undo\n");
  }
}

int runUndo(int argc, const char* const* argv) {
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") {
      check = true;
    } else if (a == "-h" || a == "--help") {
      consolePrintf("%s", kUsage);
      return kExitDone;
    } else {
      consolePrintf("%s", kUsage);
      return kExitRefused;
    }
  }
  // A Ctrl-C, a hang-up or a termination request before the commit ends
  // the undo with nothing changed; after it, it is held off to the end.
  env()->catchStopSignals();

  RunLock lock;
  if (lock.acquire() != Outcome::kDone) return kExitRefused;
  // On a terminal that the lines below do not reach (standard output
  // redirected), one line says what the undo is doing on a large board.
  ProgressLine progress("files", /*detailOnConsole=*/true);
  int error = 0;
  if (exists(kJournalName, &error)) {
    if (error != 0) {
      consolePrintf("Error %d looking for \"%s\"; nothing was changed\n", error, kJournalName);
      return kExitFailed;
    }
    return refuse(quoted(kJournalName) +
                  " shows a pack that is not finished: run winnow to finish it first");
  }

  RunJournal record;
  bool found = false;
  if (loadRecord(kUndoRecordName, &record, &found) != Outcome::kDone) return kExitRefused;
  if (found) {
    // An undo that began and was stopped: its checks were made then.
    describe(record, kUndoRecordName);
    if (check) {
      consolePrintf("An undo of it was begun and is not finished: run winnow-undo to finish it\n");
      return kExitDone;
    }
    progressPhase("putting the board back");
    return finish(record);
  }
  if (loadRecord(kRecordName, &record, &found) != Outcome::kDone) return kExitRefused;
  if (!found) {
    std::string why = "there is no record of a pack that kept its back-ups (";
    why += quoted(kRecordName);
    why += "; a pack with /K keeps none)";
    return refuse(why);
  }
  describe(record, kRecordName);
  progressPhase("checking the board");
  const std::string why = whyNotUndoable(record, &error);
  if (!why.empty()) {
    if (error != 0) {
      consolePrintf("Error %d %s; nothing was changed\n", error, why.c_str());
      return kExitFailed;
    }
    if (check) {
      consolePrintf("It cannot be undone: %s\n", why.c_str());
      return kExitRefused;
    }
    return refuse(why);
  }
  if (check) {
    consolePrintf("It can be undone: run winnow-undo\n");
    return kExitDone;
  }
  Env* e = env();
  if (e->stopRequested()) {
    consolePrintf("Stopped by a signal; nothing was changed\n");
    return kExitFailed;
  }
  // The commit: from the rename on, the undo is finished by the next one.
  if (const int rc = e->renameNoReplace(kRecordName, kUndoRecordName)) {
    consolePrintf("Error %d renaming \"%s\"; nothing was changed\n", rc, kRecordName);
    return kExitFailed;
  }
  if (const int rc = e->flushDirectory(kBoardDirectory)) {
    // Not known to be on the disk: taken back, as if never begun.
    if (e->renameNoReplace(kUndoRecordName, kRecordName) != 0) {
      consolePrintf("Error %d flushing the board directory: run winnow-undo again\n", rc);
      return kExitIncomplete;
    }
    consolePrintf("Error %d flushing the board directory; nothing was changed\n", rc);
    return kExitFailed;
  }
  progressPhase("putting the board back");
  return finish(record);
}

}  // namespace winnow::undo
