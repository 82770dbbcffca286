// Renumbering of the message bases' last-read files, the last step of a run.
//
// Every message base keeps a last-read file ("*.LMR"): one 32-bit entry per
// user, in the order of the user records. Once the packing pass has dropped
// users and closed the gaps, renumberMessageBases rewrites every such file in
// the message-base directories so that each kept user's entry follows the
// user to the new position and the entries of dropped users disappear.
//
// The directories are the message-base directory ("XMSG", default
// ".\\Message_Bases") and then every name of the ";"-separated list "XXMSG",
// each searched once, and every file is rewritten once, whatever names lead
// to it. A file or directory left in the old order is named on the console
// and counts as a failure. Every file ends holding either its original bytes or
// its renumbered bytes, never a mixture, even when the process dies midway:
// the new bytes go to a file beside it that then replaces it by a rename.
//
// The layout of the files and the rewrite are described in
// docs/last-read-files.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace winnow {

// The directory searched when "XMSG" is unset or empty.
inline constexpr char kDefaultMessageBasePath[] = ".\\Message_Bases";
// The suffix a last-read file's name ends in (compared without regard to case).
inline constexpr char kLastReadSuffix[] = ".LMR";
// Appended to a last-read file's full name for the file its new bytes are
// written to before it takes the original's place. It cannot end in ".LMR",
// so a copy left behind by a crash is never taken for a last-read file.
inline constexpr char kLastReadTempSuffix[] = ".new";

// Length limits, in characters. The working path followed by "*.LMR", and
// the working path followed by a file's name, must fit in kMaxPathLength.
inline constexpr size_t kMaxPathLength = 259;
inline constexpr size_t kMaxMessageBasePathLength = 259;    // the value of "XMSG"
inline constexpr size_t kMaxExtraMessageBasesLength = 1039;  // the value of "XXMSG"

// Every console line this part prints. The colour filter of the console
// writer applies; there are no colours in them.
namespace last_read_text {
inline constexpr char kNoBuffer[] =
    "Error allocating Last Read Buffer. Not updating last read pointers\n";
inline constexpr char kTableUnfit[] =
    "Error: the table of new user positions does not fit the counts. Not updating last read "
    "pointers\n";
inline constexpr char kMessageBasePathTooLong[] =
    "XMSG is longer than 259 characters (%zu): the message base directory is not searched\n";
inline constexpr char kExtraMessageBasesTooLong[] =
    "XXMSG is longer than 1039 characters (%zu): its directories are not searched\n";
inline constexpr char kSearching[] = "Searching %s ...\n";
inline constexpr char kSearchedAlready[] = "Searched already as %s\n";
inline constexpr char kDirectoryTooLong[] =
    "Not searching %s: the name is longer than 254 characters\n";
inline constexpr char kFileName[] = "\r%s\33[K";
inline constexpr char kFullNameTooLong[] =
    "\nNot updating \"%s%s\": the full name is longer than 259 characters\n";
// A directory that cannot be searched (absent, not a directory, not
// readable), after its "Searching" line: its files keep their old entries.
inline constexpr char kDirectoryUnsearchable[] =
    "Error %d opening directory \"%s\"; its last-read files are left unchanged\n";
// Failures while rewriting one file: the error number and the file the
// failed call was about. The original keeps its bytes in every case.
inline constexpr char kInUse[] =
    "\nError %d opening \"%s\": another process holds it; left unchanged\n";
inline constexpr char kOpenFailed[] = "\nError %d opening \"%s\"; left unchanged\n";
inline constexpr char kSizeFailed[] = "\nError %d reading the size of \"%s\"; left unchanged\n";
inline constexpr char kReadFailed[] = "\nError %d reading \"%s\"; left unchanged\n";
inline constexpr char kNothingRead[] =
    "\nNothing could be read from \"%s\" (%llu bytes); left unchanged\n";
inline constexpr char kTempFailed[] = "\nError %d %s \"%s\"; \"%s\" left unchanged\n";
inline constexpr char kReplaceFailed[] = "\nError %d replacing \"%s\"; left unchanged\n";
inline constexpr char kDirectoryFlushFailed[] = "\nError %d flushing directory \"%s\"\n";
inline constexpr char kSearchFailed[] = "\nError %d searching \"%s\"; the rest is left unchanged\n";
// A second name of a file this run has rewritten already (a symbolic link
// to it): the full name it was rewritten under. It is not rewritten again.
inline constexpr char kRenumberedAlready[] = "\nRenumbered already as \"%s\"\n";
}  // namespace last_read_text

// What a renumbering did. A file counts exactly once: rewritten, skipped, or
// as one of the failures.
struct LastReadResult {
  // Files rewritten whole, flushed and renamed into place.
  uint32_t filesRewritten = 0;
  // Files left untouched that are not out of step: one that holds fewer
  // than 4 bytes (no entry to move; no message), and a name that leads to a
  // file this run has rewritten already (kRenumberedAlready).
  uint32_t filesSkipped = 0;
  // Console lines that reported something not done: the buffer or table
  // message, an over-long variable, directory or file name, a directory
  // that could not be searched, a file that could not be opened (held by
  // another process, access denied), sized, identified or read, a failed
  // create, write, flush, close or rename of a replacement (the file is
  // left with its original bytes), a failed flush of a directory.
  uint32_t failures = 0;

  // True when a last-read file may not have been rewritten and a console
  // line said so. The run driver then ends with kExitSwapIncomplete.
  bool anyFailed() const { return failures != 0; }
};

// The new position of every user of the old file: the OldNewIndex that the
// packing pass filled, and the pass's counts of whole records read and of
// users kept.
struct NewPositions {
  const int32_t* oldNewIndex = nullptr;
  uint32_t entries = 0;  // cells of oldNewIndex
  uint32_t readCount = 0;
  uint32_t keptCount = 0;
};

// The directories renumberMessageBases searches, in order: "XMSG" (or the
// default), then each name of "XXMSG". An over-long value is never cut to
// fit: a console line names it, it is left out, and *failures counts the
// line. *usesDefault tells that the first is the default directory, which
// the sysop did not name (a board without it has no message bases).
std::vector<std::string> messageBaseDirectories(uint32_t* failures, bool* usesDefault);

// Rewrites every last-read file of every message-base directory.
//
// Requires an oldNewIndex with at least readCount entries which, read in
// order, are -1 or run 0, 1, 2, ... up to keptCount - 1. A table that
// breaks this is refused (kTableUnfit) and nothing is touched. Reads "XMSG"
// and "XXMSG" through findEnvironmentVariable. Its console lines appear
// whether or not the run is quiet. Never ends the run.
LastReadResult renumberMessageBases(const NewPositions& table);

// The pieces of renumberMessageBases, for callers that choose their own
// directories. One object serves one run: it holds the buffer of readCount
// entries that every file uses in turn and the directories searched so far.
class LastReadRenumbering {
 public:
  // Obtains the buffer and checks the table, printing kNoBuffer or
  // kTableUnfit when that fails; ready() then answers false and nothing else
  // may be called.
  explicit LastReadRenumbering(const NewPositions& table);
  ~LastReadRenumbering();
  LastReadRenumbering(const LastReadRenumbering&) = delete;
  LastReadRenumbering& operator=(const LastReadRenumbering&) = delete;

  bool ready() const { return buffer_ != nullptr; }

  // Searches one directory (in the system's form, backslashes as
  // separators) and rewrites every last-read file in it, in the order the
  // search yields them. A backslash is appended when the name does not end
  // in one. A directory already searched under this or another name is
  // not searched again. A directory that is absent, not a directory or not
  // readable is named with the error (kDirectoryUnsearchable), a failure;
  // only when absentIsEmpty is set, an absent one is taken for a board
  // without message bases and prints only its "Searching" line. A
  // directory without last-read files prints only that line too.
  void renumberDirectory(const std::string& directory, bool absentIsEmpty = false);

  // Rewrites one file given by its full name: entry j of the new file
  // (0 <= j < keptCount) is the entry the file held for the user now at
  // position j, or 0 when it held none. A file of fewer than 4 bytes is left
  // untouched without a message. A name that leads to a file this object
  // has rewritten already, under this or another name, is not rewritten
  // again (kRenumberedAlready). Otherwise the file keeps its original bytes
  // only when a step fails (it cannot be opened, sized, identified or read,
  // or its replacement cannot be put in place), and a line names it and
  // the error. True when the file was rewritten.
  bool renumberLastReadFile(const std::string& fullName);

  const LastReadResult& result() const { return result_; }

 private:
  struct Searched {
    FileIdentity identity;
    std::string workingPath;
  };
  // A file this object wrote, under the full name it took.
  struct Rewritten {
    FileIdentity identity;
    std::string fullName;
  };

  void renumberEntries(size_t entriesRead);
  bool writeReplacement(const std::string& fullName, uint32_t mode);
  void noteFailure();

  const int32_t* oldNewIndex_ = nullptr;
  uint32_t readCount_ = 0;
  uint32_t keptCount_ = 0;
  uint8_t* buffer_ = nullptr;  // readCount_ entries of 4 bytes
  std::vector<Searched> searched_;
  std::vector<Rewritten> rewritten_;
  bool rewroteInDirectory_ = false;
  LastReadResult result_;
};

}  // namespace winnow
