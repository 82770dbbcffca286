// Renumbering of the message bases' last-read files, the last step of a run.
//
// Every message base keeps a last-read file ("*.LMR"): one 32-bit entry per
// user, in the order of the user records. Once the packing pass has dropped
// users and closed the gaps, LastReadRenumbering rewrites every such file in
// the message-base directories so that each kept user's entry follows the
// user to the new position and the entries of dropped users disappear.
//
// The directories are the message-base directory ("XMSG", default
// ".\\Message_Bases") and then every name of the ";"-separated list "XXMSG",
// each searched once, and every file is rewritten once, whatever names lead
// to it. A file that cannot be renumbered (held by another process, not
// readable or writable by the run, not sized or read, its replacement not
// written) stops the renumbering before the run commits, so that the run
// changes nothing. A file or directory the rules leave in the old order (a
// refused link, an over-long name, a directory that cannot be searched) is
// named on the console and counts as a failure. Every file ends holding
// either its original bytes or its renumbered bytes, never a mixture, even
// when the process dies midway: the new bytes go to a file beside it that
// then replaces it by a rename.
//
// The layout of the files and the rewrite are described in
// docs/last-read-files.md. The directories and the trust of a journal's
// entries are in last_read.cc, the writing of the replacements in
// last_read_prepare.cc, their renames and completion in last_read_place.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
inline constexpr size_t kMaxMessageBasePathLength = 259;     // the value of "XMSG"
inline constexpr size_t kMaxExtraMessageBasesLength = 1039;  // the value of "XXMSG"

// Every console line this part prints. The colour filter of the console
// writer applies; there are no colours in them. Every name and path in
// them is printed in its printable form (printableText): the board's
// directories may hold names made of control bytes.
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
// Each file as it is taken up, by its bare name: on a terminal (or with
// colour forced) a line the next one overwrites; in a pipe or a file one
// line each (consoleOverwritesLines decides).
inline constexpr char kFileName[] = "\r%s\33[K";
inline constexpr char kFileNameLine[] = "%s\n";
inline constexpr char kFullNameTooLong[] =
    "\nNot updating \"%s%s\": the full name is longer than 259 characters\n";
// A directory that cannot be searched (absent, not a directory, not
// readable), after its "Searching" line: its files keep their old entries.
inline constexpr char kDirectoryUnsearchable[] =
    "Error %d opening directory \"%s\"; its last-read files are left unchanged\n";
// A file the run cannot renumber, found before the commit: the error
// number, the file, and what the sysop can do. A pack without it would
// leave every pointer of its base on the wrong user, so the run stops
// there with the board as it was.
inline constexpr char kInUse[] =
    "\nError %d opening \"%s\": another process holds it: stop the board, or whatever holds it, "
    "and run winnow again\n";
inline constexpr char kOpenFailed[] =
    "\nError %d opening \"%s\": the run must be able to read and replace it\n";
inline constexpr char kSizeFailed[] =
    "\nError %d reading the size of \"%s\": the run must be able to read and replace it\n";
inline constexpr char kReadFailed[] =
    "\nError %d reading \"%s\": the run must be able to read and replace it\n";
inline constexpr char kNothingRead[] =
    "\nNothing could be read from \"%s\" (%llu bytes): another process cut it short: stop the "
    "board, or whatever changed it, and run winnow again\n";
// Failures while writing a replacement or putting it in place: the error
// number and the file the failed call was about. The original keeps its
// bytes in every case.
inline constexpr char kTempFailed[] = "\nError %d %s \"%s\"; \"%s\" left unchanged\n";
inline constexpr char kReplaceFailed[] = "\nError %d replacing \"%s\"; left unchanged\n";
inline constexpr char kDirectoryFlushFailed[] = "\nError %d flushing directory \"%s\"\n";
inline constexpr char kSearchFailed[] = "\nError %d searching \"%s\"; the rest is left unchanged\n";
// A second name of a file this run has rewritten already (a symbolic link
// to it, or the file a link rewritten earlier leads to): the full name it
// was rewritten under. It is not rewritten again.
// A name the search yielded that holds a backslash: joined to the
// directory's path it would name another file, so it is left alone.
inline constexpr char kNotOwnName[] =
    "\nNot updating \"%s%s\": the file's own name holds a backslash; left unchanged\n";
// A link the owner rule would follow to a file whose path holds a
// backslash: handed back, the path would name another file.
inline constexpr char kTargetNotOwnPath[] =
    "\nNot following \"%s\": the path of the file it leads to holds a backslash; left "
    "unchanged\n";
inline constexpr char kRenumberedAlready[] = "\nRenumbered already as \"%s\"\n";
// A symbolic link that the owner rule does not let the run follow (see
// Env::judgeLink): a last-read file, or the default message-base directory.
inline constexpr char kLinkRefused[] =
    "\nNot following \"%s\": a symbolic link that belongs neither to root nor to the owner of "
    "what it leads to; left unchanged\n";
inline constexpr char kDirectoryLinkRefused[] =
    "Not following \"%s\": a symbolic link that belongs neither to root nor to the owner of what "
    "it leads to; its last-read files are left unchanged\n";
// A replacement left behind by a run that never committed, whose last-read
// file is gone: nothing will ever rename it, so it is removed.
inline constexpr char kLeftoverRemoved[] =
    "Removed \"%s\": left over from a run that did not finish, and its last-read file is gone\n";
inline constexpr char kLeftoverNotRemoved[] =
    "Error %d removing \"%s\", left over from a run that did not finish\n";
}  // namespace last_read_text

// Whether a name a directory yielded stands for itself once it is joined
// to its directory's path: a name holding a backslash (an ordinary
// character on Linux) or a slash would be split there, and the joined
// path would lead to another file, perhaps of another board. Such a file
// is named and left alone, never opened.
inline bool isOwnName(std::string_view name) {
  return name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

// Whether a path the operating system handed out (where a link leads, in
// its own form) names the same file once handed back in the system's
// form: on a system whose separator is the slash, a backslash in it would
// become one, so such a target is never written.
inline bool carriedAsIs(const std::string& systemPath) {
  return backslashIsSeparator() || systemPath.find('\\') == std::string::npos;
}

// What a renumbering did. A file counts exactly once: rewritten, skipped, or
// as one of the failures.
struct LastReadResult {
  // Files whose replacement was written whole and flushed and, once put in
  // place, renamed over them (a rename that fails takes the file back out).
  uint32_t filesRewritten = 0;
  // Files left untouched that are not out of step: one that holds fewer
  // than 4 bytes (no entry to move; no message), and a symbolic link to a
  // file this run has prepared under its own name (kRenumberedAlready).
  uint32_t filesSkipped = 0;
  // Console lines that reported something not done: the buffer or table
  // message, an over-long variable, directory or file name, a directory
  // that could not be searched, a refused link, a file that could not be
  // opened (held by another process, access denied), sized, identified or
  // read, a file whose own name holds a backslash, a followed link whose
  // target's path holds one, a failed create, write, flush, close or rename of a replacement
  // (the file is left with its original bytes), a failed flush of a
  // directory.
  uint32_t failures = 0;

  // True when a last-read file may not have been rewritten and a console
  // line said so. The run then ends with kExitSwapIncomplete (or, when a
  // file was refused before the commit, as a failed pack).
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

// Whether a table can be renumbered by: the entries that are not -1, read
// in order, run 0, 1, 2, ... up to keptCount - 1 (kOutOfOrder when one
// breaks the run), and the table has at least readCount entries, which
// count keptCount of them (kUnfit otherwise). The one check of the table,
// for the run's own and for one read back from a journal.
enum class PositionsCheck { kFit, kOutOfOrder, kUnfit };
PositionsCheck checkNewPositions(const NewPositions& table);

// The directories a renumbering searches, in order: "XMSG" (or the
// default), then each name of "XXMSG". An over-long value is never cut to
// fit: a line names it (printed, or appended to *held when given), it is
// left out, and *failures counts the line. *usesDefault tells that the
// first is the default directory, which the sysop did not name (a board
// without it has no message bases).
std::vector<std::string> messageBaseDirectories(uint32_t* failures, bool* usesDefault,
                                                std::string* held = nullptr);

// A last-read file whose renumbered bytes wait, flushed, in a replacement
// beside it, both in the system's form. For a symbolic link the run
// followed, `path` is the file the link leads to (every link resolved, an
// absolute path): that file is the one replaced, and the link stays.
//
// `link`, `size` and `crc` let a later run trust and check the entry: the
// name the run reached the file under when that was a followed link (a
// ".LMR" inside a searched directory; empty otherwise), and the size and
// CRC-32 of the replacement's bytes, computed as they were written. A
// journal of the first version knows none of them.
struct LastReadReplacement {
  std::string path;
  std::string temporary;
  // For a followed link, the link's own name (the file renumbered, `path`,
  // is where it leads); empty otherwise.
  std::string link;
  // The file as it was (its size) and its replacement (size and CRC-32 of
  // the renumbered bytes), for telling later whether either has changed.
  uint64_t originalSize = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const LastReadReplacement&) const = default;
};

// Why the last-read entries of a journal are not ones this run would make,
// or "" when they are: each file (or, for a followed link, the link's own
// name) is a ".LMR" file directly inside a message-base directory this run
// searches (the default one only where the owner rule lets a link to it
// be followed), its replacement is the name beside the file with
// kLastReadTempSuffix, and a followed link is still one the owner rule
// follows and still leads to the file, by a path that holds no backslash
// where the system does not separate with one. Every skipped file must be such a
// ".LMR" file too. The answer names the first entry that fails, in the
// harmless form of printableText. Prints nothing.
std::string untrustedLastRead(const std::vector<LastReadReplacement>& lastRead,
                              const std::vector<std::string>& skipped);

// Directories opened by their names, each once, and kept open until this
// object goes: every later open, creation, link, rename, deletion and flush
// in one of them goes through its handle, so a directory renamed or
// exchanged under its name after it was opened is never reached instead.
class OpenDirectories {
 public:
  OpenDirectories() = default;
  ~OpenDirectories();
  OpenDirectories(OpenDirectories&& other) noexcept;
  OpenDirectories& operator=(OpenDirectories&& other) noexcept;
  OpenDirectories(const OpenDirectories&) = delete;
  OpenDirectories& operator=(const OpenDirectories&) = delete;

  // The handle of the directory `path` (the system's form; a trailing
  // backslash is no part of it), opened through Env::openDirectory the
  // first time it is asked for and the same handle after. 0, or the
  // error of the open (asked again, a failed open is tried again).
  int open(const std::string& path, FileHandle* dir);

 private:
  void closeAll();
  std::vector<std::pair<std::string, FileHandle>> open_;
};

// The last component of a path in the system's form (after its last
// backslash or slash): the name a file has in its directory.
std::string nameInDirectory(const std::string& path);

// The renames of replacements prepared by a run that committed and was
// interrupted: each replacement that still exists is renamed over its file
// (one that is gone was renamed already), and each directory is flushed
// after its last. Each directory is opened once, before its first rename,
// and must be the one its name leads to (the default message-base
// directory only where the owner rule lets it be followed, as when the run
// searched it: otherwise kDirectoryLinkRefused, and its replacements
// stay); every look, link, rename and flush in it goes through its handle.
// The replacements come grouped by directory, in the order they were
// prepared. A failure is named (kReplaceFailed, kDirectoryFlushFailed) and
// the replacement stays. True when every rename and flush went through.
// With a backupSuffix (which must not end in ".LMR"), the original of each
// file whose replacement still exists is first kept under its full name
// followed by that suffix, replacing an earlier back-up of that name.
bool completeReplacements(const std::vector<LastReadReplacement>& replacements,
                          const char* backupSuffix = nullptr);

// The renumbering of one run in two halves, so that nothing of the board
// changes until the run has committed:
//   1. prepare: every last-read file of every directory is read and its
//      renumbered bytes written to a replacement beside it, flushed, and
//      each directory flushed, so the replacements survive a crash; the
//      lines the renumbering prints are held, not printed;
//   2. putInPlace: the held lines are printed in their order, each
//      replacement renamed over its file right after its file's lines, and
//      each directory flushed where its lines end; or discard: every
//      replacement is deleted.
// A link the owner rule refuses is named in the held lines and listed by
// skippedFiles(); it keeps its bytes. A file that cannot be renumbered
// (held, not opened, sized, identified or read, its replacement not
// written) is named at once and stops the renumbering: prepareFailed().
//
// The table must pass checkNewPositions; one that does not is refused
// (kTableUnfit) and nothing is touched. "XMSG" and "XXMSG" are read through
// findEnvironmentVariable. The console lines appear whether or not the run
// is quiet. Nothing here ends the run.
class LastReadRenumbering {
 public:
  // Obtains the buffer and checks the table, holding kNoBuffer or
  // kTableUnfit when that fails; ready() then answers false and nothing but
  // putInPlace may be called.
  explicit LastReadRenumbering(const NewPositions& table);
  // Replacements that were neither put in place nor discarded stay: a
  // committed run completes them.
  ~LastReadRenumbering();
  LastReadRenumbering(const LastReadRenumbering&) = delete;
  LastReadRenumbering& operator=(const LastReadRenumbering&) = delete;

  bool ready() const { return buffer_ != nullptr; }

  // Prepares every directory of messageBaseDirectories().
  void prepareMessageBases();
  // Lets go of the buffers once every file is prepared (their replacements
  // are written): only putInPlace or discard may follow.
  void releaseBuffers();

  // Searches one directory (in the system's form, backslashes as
  // separators) and prepares every last-read file in it, in the order the
  // search yields them. A backslash is appended when the name does not end
  // in one. A directory already searched under this or another name is
  // not searched again. A directory that is absent, not a directory or not
  // readable is named with the error (kDirectoryUnsearchable), a failure;
  // only when absentIsEmpty is set, an absent one is taken for a board
  // without message bases and holds only its "Searching" line. A directory
  // without last-read files holds only that line too. With judgeLink (a
  // directory the sysop did not name), a name that is a symbolic link is
  // searched only when the owner rule lets it be followed (Env::judgeLink
  // of the directory opened); otherwise it is named (kDirectoryLinkRefused),
  // a failure. The directory is opened once, and everything in it is done
  // through that handle. A name the search yields that holds a backslash is named
  // (kNotOwnName), a failure, and never opened: joined to the directory it
  // would lead elsewhere. A replacement left over by a run that never
  // committed, whose last-read file is gone, is removed with a line.
  void renumberDirectory(const std::string& directory, bool absentIsEmpty = false,
                         bool judgeLink = false);

  // Prepares one file given by its full name, in the directory its path
  // leads to (opened for it, or the handle of a directory searched): entry
  // j of the replacement (0 <= j < keptCount) is the entry the file held
  // for the user now at position j, or 0 when it held none. A file of
  // fewer than 4 bytes is left untouched without a message. A symbolic link
  // is followed only as the owner rule allows (Env::judgeLinkAt, in the
  // directory; otherwise kLinkRefused, a skipped file); a followed link stays a link, and the file
  // it leads to is the one renumbered, its replacement made beside it. A link the rule would follow
  // to a path that holds a backslash where the system does not separate with one is left alone
  // likewise (kTargetNotOwnPath). A name that leads to a file prepared already under another name
  // (a link to it, or the file a link prepared earlier leads to) is not prepared again
  // (kRenumberedAlready). The replacement takes the owner, group and
  // permission bits of the file whose content it replaces, never a set-ID
  // or sticky bit. A file that cannot be opened (held by another process,
  // access denied), judged, sized, identified or read, or that yields
  // nothing, is refused: named with the error and what to do (kInUse,
  // kOpenFailed, kSizeFailed, kReadFailed, kNothingRead), printed at once,
  // and prepareFailed() answers true. True when a replacement was
  // prepared.
  bool renumberLastReadFile(const std::string& fullName);

  // True when a file was refused or a replacement could not be written or
  // made durable: its line was printed at once (not held), the
  // renumbering stopped there, and the run must not commit; discard()
  // removes what was prepared.
  bool prepareFailed() const { return prepareFailed_; }

  const std::vector<LastReadReplacement>& replacements() const { return replacements_; }
  // Each replacement's state as the run wrote it, in the same order: the
  // swap renames only a name that still leads to that very file.
  const std::vector<FileState>& writtenStates() const { return written_; }
  // Files left with their old entries by a rule: the links the owner rule
  // refused, and those whose target's path holds a backslash. (A name that
  // holds one is not listed: no journal may name it.)
  const std::vector<std::string>& skippedFiles() const { return skipped_; }

  // A replacement whose rename fails stays, named in the journal, for a
  // later run to complete; its file keeps its old bytes until then.
  // backupSuffix: each original is kept under its back-up name, as
  // completeReplacements does. True when every rename and directory flush
  // went through.
  bool putInPlace(const char* backupSuffix = nullptr);
  void discard();

  const LastReadResult& result() const { return result_; }

 private:
  struct Searched {
    FileIdentity identity;
    std::string workingPath;
  };
  // A step of putInPlace, taken once the held text up to `at` is printed.
  struct Step {
    size_t at;
    bool rename;  // the replacement `index`; otherwise a directory flush
    size_t index = 0;
    std::string directory;  // as named on the console
    FileHandle handle = kNoFile;
  };
  // Where replacement i of replacements_ lies: the directory it was
  // written in (the file's, or the one a followed link leads into) and the
  // names of the file and of its replacement there.
  struct Place {
    FileHandle dir = kNoFile;
    std::string name;
    std::string temporaryName;
    // The original and its replacement, held (Env::openForRenameAt) from
    // before the commit to their renames.
    FileHandle held = kNoFile;
    FileHandle heldTemporary = kNoFile;
  };

  // A file read whose entries are still to be renumbered and whose
  // replacement is still to be written: at once, or, where the Env takes
  // calls from threads, beside the others of its batch (up to kWriters of
  // them, one buffer each). The results are taken in the files' order.
  struct Pending {
    std::string fullName;
    std::string target;              // the file replaced: fullName, or where a followed link leads
    FileHandle targetDir = kNoFile;  // the directory of target, opened
    std::string targetName;          // target's name in it
    FileAttributes like;
    uint8_t* buffer = nullptr;
    size_t entries = 0;         // entries read into buffer
    uint64_t originalSize = 0;  // the file's size as it was read
    size_t heldAt = 0;          // the held text up to this file's lines
    // Filled by writePending.
    std::string temporary;
    int error = 0;
    int failedStep = 0;           // a ReplacementFile::Step
    int directoryFlushError = 0;  // of the target's directory, for a followed link
    FileState written;
    uint32_t crc = 0;
    // The holds of the original and of the replacement (kNoFile until
    // taken), and the error of the replacement's (filled by writePending).
    FileHandle held = kNoFile;
    FileHandle heldTemporary = kNoFile;
    int holdError = 0;
  };
  static constexpr size_t kWriters = 4;

  void hold(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void holdFileName(const std::string& name);
  // A file that cannot be renumbered: its line printed at once, a
  // failure, and prepareFailed() from here.
  void refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void renumberEntries(uint8_t* buffer, size_t entriesRead) const;
  bool renumberFileIn(FileHandle dir, const std::string& fullName, const std::string& name);
  bool readLastReadFile(FileHandle dir, const std::string& fullName, const std::string& name,
                        uint8_t* buffer, FileHandle* original, Pending* pending);
  void queueLastReadFile(FileHandle dir, const std::string& fullName, const std::string& name);
  void writePending(Pending* pending) const;
  bool placePending(const Pending& pending);
  void writeBatch();
  uint8_t* freeBuffer();
  int directoryKey(FileHandle dir, std::string* key);
  void removeLeftovers(FileHandle dir, const std::string& workingPath);
  void noteFailure();
  void skip(const std::string& fullName);
  static void release(Pending* pending);
  static void release(Place* place);

  const int32_t* oldNewIndex_ = nullptr;
  uint32_t readCount_ = 0;
  uint32_t keptCount_ = 0;
  uint8_t* buffer_ = nullptr;  // readCount_ entries of 4 bytes
  // Where the Env takes calls from threads: the buffers of a batch beyond
  // buffer_ (as many as could be had, up to kWriters - 1), and the batch.
  std::vector<uint8_t*> moreBuffers_;
  bool batched_ = false;
  std::vector<Pending> batch_;
  std::vector<Searched> searched_;
  // Every directory worked in: each searched one, and each one a followed
  // link leads into. Open until the renumbering goes.
  OpenDirectories directories_;
  // Every file prepared, by its name in the directory it is replaced in
  // (that directory's identity and the name): the name it was reached
  // under.
  std::unordered_map<std::string, std::string> prepared_;
  // The identity of each directory handle, as the start of those keys.
  std::unordered_map<FileHandle, std::string> directoryKeys_;
  bool preparedInDirectory_ = false;
  bool prepareFailed_ = false;
  std::string held_;
  std::vector<Step> steps_;
  std::vector<LastReadReplacement> replacements_;
  std::vector<Place> places_;
  std::vector<FileState> written_;
  std::vector<std::string> skipped_;
  LastReadResult result_;
};

}  // namespace winnow
