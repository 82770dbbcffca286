// Where winnow-report may write. The names are matched as the board's own
// are, and a file is also compared by its identity, so that a link or a
// second name of a board file is refused as the file itself would be.
#include "tools/report_outputs.h"

#include <cstring>
#include <string>

#include "msgbase/last_read.h"
#include "platform/ascii.h"
#include "platform/console.h"
#include "platform/env.h"
#include "board/board_files.h"
#include "board/journal.h"
#include "tools/report_args.h"

namespace winnow::report {
namespace {

// The names of the files a pack makes, uses or keeps in the board
// directory, matched exactly as the board's names are.
const std::string kJournalTemporaryName = std::string(kJournalName) + kJournalTemporarySuffix;
const char* const kBoardFileNames[] = {
    kUsersName,    kIndexName,      kNewUsersName, kNewIndexName,
    kOldUsersName, kOldIndexName,   kJournalName,  kJournalTemporaryName.c_str(),
    kRecordName,   kUndoRecordName,
};

// The mode of a CSV or spreadsheet the report writes.
constexpr uint32_t kReportMode = 0600;

}  // namespace

std::string boardFileAt(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? path.substr(0, 1)
                                                           : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  FileIdentity pathId;
  const bool exists = env()->identity(path, &pathId) == 0;
  FileIdentity directoryId;
  FileIdentity boardId;
  const bool located = env()->identity(directory, &directoryId) == 0;
  const bool inBoard = located && env()->identity(".", &boardId) == 0 && directoryId == boardId;
  for (const char* board : kBoardFileNames) {
    if (inBoard && name == board) return std::string("\"") + board + "\", a file of the board";
    FileIdentity id;
    if (exists && env()->identity(board, &id) == 0 && id == pathId) {
      return std::string("the board's \"") + board + "\" under another name";
    }
  }
  if (!located) return "";
  uint32_t failures = 0;
  bool usesDefault = false;
  std::string held;  // a directory too long to search is no concern here
  for (const std::string& base : messageBaseDirectories(&failures, &usesDefault, &held)) {
    FileIdentity id;
    if (env()->identity(base, &id) == 0 && id == directoryId &&
        (ascii::endsWithIgnoringCase(name, kLastReadSuffix) ||
         ascii::endsWithIgnoringCase(name, std::string(kLastReadSuffix) + kLastReadTempSuffix) ||
         ascii::endsWithIgnoringCase(name, std::string(kLastReadSuffix) + kLastReadBackupSuffix))) {
      return "a last-read file of the board, its replacement or its back-up";
    }
  }
  FileIdentity tags;
  if (env()->identity("System\\Offline_Tags", &tags) == 0 && tags == directoryId) {
    return "an offline-tag file of the board";
  }
  if (env()->identity(std::string("System\\") + kTagBackupDirectory, &tags) == 0 &&
      tags == directoryId) {
    return "a back-up of an offline-tag file of the board";
  }
  return "";
}

int createOutput(const char* what, const std::string& path, FileHandle* file) {
  if (const std::string board = boardFileAt(path); !board.empty()) {
    consolePrintf("Not writing the %s over \"%s\": %s\n", what, printableText(path).c_str(),
                  printableText(board).c_str());
    return kExitUsage;
  }
  if (const int err = env()->createOrReplace(path, file); err != 0) {
    consolePrintf("Error %d creating \"%s\": %s\n", shownError(err), printableText(path).c_str(),
                  std::strerror(err));
    return kExitUsage;
  }
  // A report holds every user's fate, a spreadsheet their locations too:
  // it is readable by its owner alone, or as narrowly as "Users" is. Made
  // so before a byte is written, whatever the process's umask.
  uint32_t mode = kReportMode;
  if (FileAttributes users; env()->pathAttributes(kUsersName, &users) == 0) mode &= users.mode;
  if (const int err = env()->setFileMode(*file, mode); err != 0) {
    consolePrintf("Error %d creating \"%s\": %s\n", shownError(err), printableText(path).c_str(),
                  std::strerror(err));
    env()->close(*file);
    *file = kNoFile;
    env()->deleteFile(path);
    return kExitUsage;
  }
  return 0;
}

}  // namespace winnow::report
