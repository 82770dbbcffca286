// The gate before anything touches the board (see board_check.h).
#include "board/board_check.h"

#include <cerrno>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/journal_store.h"
#include "board/user_order.h"
#include "pack/packed_users.h"
#include "platform/console.h"
#include "platform/env.h"

namespace winnow {
namespace {

// A journal or record read into the verdict; true when the check goes on
// (the name holds nothing), false with the verdict set otherwise.
bool readInto(const char* name, BoardState sound, BoardState damaged, BoardState untrusted,
              BoardVerdict* v) {
  switch (loadJournal(name, &v->journal, &v->why, &v->error)) {
    case JournalState::kAbsent:
      return true;
    case JournalState::kPresent:
      v->state = sound;
      break;
    case JournalState::kDamaged:
      v->state = damaged;
      break;
    case JournalState::kUntrusted:
      v->state = untrusted;
      break;
  }
  v->file = name;
  return false;
}

// Whether anything is under `name`; true when the check goes on (nothing
// is), false with the verdict set otherwise.
bool absent(const char* name, BoardState present, BoardVerdict* v) {
  int error = 0;
  if (!exists(name, &error)) return true;
  v->state = error != 0 ? BoardState::kLookUpFailed : present;
  v->error = error;
  v->file = name;
  return false;
}

// A sound record against "Users": false with the verdict set when "Users"
// is the file the record's pack wrote, or is in the order of the one it
// replaced: that very file, or one put back by hand and changed since
// (told by the dropped users the record keeps, user_order.h). The pointers
// of a last-read file still in the packed order would follow the wrong
// users, and the back-ups of that pack would be removed under users who
// are back, whatever the last-read files hold. A "Users" in another order
// (the packed file converted back by the board's tools and used since) is
// a board to pack, though last-read files the board has not touched still
// hold the bytes that pack gave them. False too when a file could not be
// read.
bool usersAgreeWithRecord(BoardVerdict* v) {
  const RunJournal& record = v->journal;
  auto readFailed = [v](int rc, const std::string& path) {
    v->state = BoardState::kReadFailed;
    v->error = rc;
    v->file = path;
    return false;
  };
  bool same = false;
  if (const int rc = fileIs(kUsersName, record.newUsers, &same); rc != 0) {
    return readFailed(rc, kUsersName);
  }
  if (same) {
    v->state = BoardState::kPackedByLastPack;
    v->file = kUsersName;
    return false;
  }
  // A pack with /K took no fingerprint of the file it deleted.
  bool oldBack = false;
  if (!record.killBackups) {
    if (const int rc = fileIs(kUsersName, record.oldUsers, &oldBack); rc != 0) {
      return readFailed(rc, kUsersName);
    }
  }
  bool oldOrder = oldBack;
  if (!oldOrder) {
    if (const int rc = inOldOrder(kUsersName, record.droppedUsers, &oldOrder); rc != 0) {
      return readFailed(rc, kUsersName);
    }
  }
  if (!oldOrder) return true;
  for (size_t i = 0; i < record.lastRead.size(); ++i) {
    const LastReadReplacement& r = record.lastRead[i];
    if (const int rc = fileIs(r.path, record.renumberedOf(i), &same); rc != 0) {
      return readFailed(rc, r.path);
    }
    if (same) {
      v->state = BoardState::kPutBackByHand;
      v->file = r.path;
      return false;
    }
  }
  v->state = BoardState::kOldUsersBack;
  v->file = kUsersName;
  return false;
}

// The why of a board file the owner rule does not let a report read.
constexpr char kLinkNotFollowed[] = "a symbolic link not followed";

// Whether the board file `name` may be read as the owner rule has it: a
// link that belongs neither to root nor to the owner of what it leads to
// could hand a report run by root a file the board's account may not
// read, and the report's outputs would carry its bytes. `opened`, when
// given, is the handle the file is read through. False with the verdict
// set (kUsersNotOpenable, naming the file) when it may not; an absent file
// passes, for its reader to find.
bool readableByRule(const char* name, FileHandle opened, BoardVerdict* v) {
  Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
  const int rc = env()->judgeLink(name, opened, &verdict, nullptr);
  if (rc == ENOENT && opened == kNoFile) return true;
  if (rc == 0 && verdict != Env::LinkVerdict::kRefused) return true;
  v->state = BoardState::kUsersNotOpenable;
  v->error = rc;
  v->why = rc == 0 ? kLinkNotFollowed : "";
  v->file = name;
  return false;
}

// "Users" opened into *users: false with the verdict set when it cannot
// be, when it or a file read to judge it ("User.Name.Index", "Users.Old")
// is a link the owner rule does not follow, or when it holds packed
// records. A size that cannot be had leaves the question to whoever reads
// the file.
bool usersNotPacked(ScopedFile* users, BoardVerdict* v) {
  Env* e = env();
  if (const int rc = e->openReadOnly(kUsersName, users->out()); rc != 0) {
    v->state = BoardState::kUsersNotOpenable;
    v->error = rc;
    v->file = kUsersName;
    return false;
  }
  if (!readableByRule(kUsersName, users->get(), v)) {
    users->close();
    return false;
  }
  uint64_t size = 0;
  if (e->fileSize(users->get(), &size) != 0) return true;
  if (!readableByRule(kIndexName, kNoFile, v)) return false;
  if (!v->undoable && !readableByRule(kOldUsersName, kNoFile, v)) return false;
  // With an undoable record, the file that pack wrote was told by its
  // fingerprint already.
  const PackedLook look =
      lookForPackedUsers(users->get(), size, kIndexName, v->undoable ? nullptr : kOldUsersName);
  if (look != PackedLook::kNotPacked) {
    v->state = BoardState::kUsersPacked;
    v->file = kUsersName;
    v->usersSize = size;
    v->packOfPrevious = look == PackedLook::kPackOfPrevious;
    return false;
  }
  return true;
}

}  // namespace

BoardVerdict checkBoard(const BoardQuestions& q) {
  BoardVerdict v;
  if (q.journal == Look::kRead &&
      !readInto(kJournalName, BoardState::kJournalWaiting, BoardState::kJournalDamaged,
                BoardState::kJournalUntrusted, &v)) {
    return v;
  }
  if (q.journal == Look::kPresence && !absent(kJournalName, BoardState::kJournalWaiting, &v)) {
    return v;
  }
  if (q.undo == Look::kRead &&
      !readInto(kUndoRecordName, BoardState::kUndoUnfinished, BoardState::kRecordDamaged,
                BoardState::kRecordUntrusted, &v)) {
    return v;
  }
  if (q.undo == Look::kPresence && !absent(kUndoRecordName, BoardState::kUndoUnfinished, &v)) {
    return v;
  }
  if (q.record) {
    if (!readInto(kRecordName, BoardState::kRecorded, BoardState::kRecordDamaged,
                  BoardState::kRecordUntrusted, &v)) {
      v.undoable = v.state == BoardState::kRecorded && v.journal.keepsBackups();
      if (v.state != BoardState::kRecorded || !q.usersAgainstRecord) return v;
      if (!usersAgreeWithRecord(&v)) return v;
      v.file = kRecordName;
    }
  }
  if (q.users != nullptr && !usersNotPacked(q.users, &v)) return v;
  return v;
}

void printUnsound(const BoardVerdict& v) {
  const bool untrusted =
      v.state == BoardState::kJournalUntrusted || v.state == BoardState::kRecordUntrusted;
  printDamagedJournal(v.file.c_str(), untrusted ? JournalState::kUntrusted : JournalState::kDamaged,
                      v.error, v.why);
}

void printPackedRefusal(bool packOfPrevious, bool undoable) {
  if (packOfPrevious) {
    consolePrintf("%s", kPackOfPreviousLine);
    return;
  }
  // A name that cannot be looked up counts as absent: a refusal must never
  // point to a file it could not find.
  bool backup = false;
  if (env()->pathExists(kOldUsersName, &backup) != 0) backup = false;
  consolePrintf("\n\"Users\" was packed already and holds 1266-byte records: ");
  if (undoable) {
    consolePrintf("run winnow-undo to put the board back as it was before that pack (\"%s\")",
                  kRecordName);
  }
  if (undoable && backup) consolePrintf(", or ");
  if (backup) {
    consolePrintf("restore the large-layout user file (\"%s\" with \"%s\")", kOldUsersName,
                  kOldIndexName);
  }
  if (!undoable && !backup) {
    consolePrintf("convert it back with the board's own tools (no back-up of it was kept)");
  }
  consolePrintf(" before packing again\n");
}

bool printRefusal(const BoardVerdict& verdict) {
  switch (verdict.state) {
    case BoardState::kJournalDamaged:
    case BoardState::kJournalUntrusted:
    case BoardState::kRecordDamaged:
    case BoardState::kRecordUntrusted:
      printUnsound(verdict);
      return true;
    case BoardState::kUndoUnfinished:
      consolePrintf(
          "\n\"%s\" shows an undo of the last pack that is not finished: run "
          "winnow-undo to finish it; nothing was changed\n",
          kUndoRecordName);
      return true;
    case BoardState::kPackedByLastPack:
      if (verdict.journal.killBackups) {
        consolePrintf(
            "\n\"Users\" is the file the last pack wrote (\"%s\"), which kept no "
            "back-ups (/K): convert it back with the board's own tools before "
            "packing again\n",
            kRecordName);
      } else {
        consolePrintf(
            "\n\"Users\" is the file the last pack wrote (\"%s\"): run winnow-undo to "
            "put the board back as it was before that pack\n",
            kRecordName);
      }
      return true;
    case BoardState::kPutBackByHand:
      consolePrintf(
          "\n\"Users\" was put back by hand, but \"%s\" is still in the packed "
          "order: run winnow-undo to put the board back as it was before the last "
          "pack\n",
          printableText(verdict.file).c_str());
      return true;
    case BoardState::kOldUsersBack:
      consolePrintf(
          "\n\"Users\" is the file the last pack replaced, put back by hand: run "
          "winnow-undo to put the board back as it was before that pack\n");
      return true;
    case BoardState::kLookUpFailed:
      consolePrintf("\nError %d looking for \"%s\"; nothing was changed\n",
                    shownError(verdict.error), printableText(verdict.file).c_str());
      return true;
    case BoardState::kReadFailed:
      consolePrintf("\nError %d reading \"%s\"; nothing was changed\n", shownError(verdict.error),
                    printableText(verdict.file).c_str());
      return true;
    case BoardState::kUsersPacked:
      printPackedRefusal(verdict.packOfPrevious, verdict.undoable);
      return true;
    case BoardState::kUsersNotOpenable:
    case BoardState::kJournalWaiting:
    case BoardState::kClean:
    case BoardState::kRecorded:
      break;
  }
  return false;
}

}  // namespace winnow
