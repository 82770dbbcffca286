// The operating-system services Winnow uses, behind one abstract interface.
//
// Everything the system asks of the operating system goes through an Env:
// files with sharing modes, deletes, renames that never replace, directory
// search, memory, the clock, local time, the process environment and the
// console. Each system has one implementation: PosixEnv (env_posix.cc, with
// the signal handling in signals.cc) on Linux, WindowsEnv (env_windows.cc
// and signals_windows.cc) on Windows. Those four files are the only ones
// that include operating-system headers; another system needs only another
// implementation of this class. Policy that is the same on every system,
// such as the owner rule for symbolic links (link_rule.h), is written once
// above the Envs and built from the calls below.
//
// Paths are handed in the system's own form, with backslashes as separators
// (".\\Message_Bases\\", "System\\Offline_Tags\\Jane Doe"). The
// implementation maps them to its own form (mapPath on Linux,
// mapWindowsPath on Windows) at this boundary.
//
// Every call that can fail returns 0 on success or the operating system's
// error number (errno on Linux, the errno value of the Windows error on
// Windows), never throws, and leaves its out-parameters untouched on
// failure unless the contract says otherwise. The code compares these
// values (ENOENT, EEXIST, EWOULDBLOCK); a line that shows one to the sysop
// shows shownError(error) instead, the system's own code.
//
// Each call says who uses it ("Used by") and why; a call nobody uses any
// more goes, so that a port implements only what the system needs.
//
// Tests replace the process-wide Env (setEnv / ScopedEnv) with a wrapper
// that forwards to the real one and overrides what it needs, for example to
// make the n-th call fail. Those wrappers (EnvWrapper, FaultEnv) are test
// machinery in testing/ and are not part of the system's programs; a new
// call added here gets a forwarding default in EnvWrapper and, when it can
// fail, a fault point in FaultEnv.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace winnow {

// An open file. Negative means none.
using FileHandle = int64_t;
constexpr FileHandle kNoFile = -1;

// An open directory search. Negative means none.
using SearchHandle = int64_t;
constexpr SearchHandle kNoSearch = -1;

// Local broken-down time, as the C library's struct tm has it.
struct LocalTime {
  int32_t year = 0;    // years since 1900 (1996 is 96)
  int32_t month = 0;   // 0 to 11, 0 is January
  int32_t day = 0;     // day of the month, 1 to 31
  int32_t hour = 0;    // 0 to 23
  int32_t minute = 0;  // 0 to 59
  int32_t second = 0;  // 0 to 60
  int32_t isDst = 0;   // 1 when daylight-saving time is in effect
  // The abbreviation of the zone in force ("EST", "EDT"), zero-terminated,
  // cut to fit; empty when the zone has none.
  char zone[16] = {};
};

// What identifies a file or directory on disk (device and inode on Linux):
// two names with equal identities name the same object.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What a name or an open file is now: its identity, size, last change of
// its bytes (nanoseconds since 1970), owner and permission bits (07777),
// whether it is a regular file, whether the name itself is a symbolic link
// (only a look that does not follow links sees one; on Windows a symbolic
// link or a junction), and its kind as the system tells kinds of objects
// apart (on Linux the file-type bits of st_mode), a value only to be
// compared. Two looks that agree on identity, size and modification time
// saw the same, unchanged file.
struct FileState {
  FileIdentity identity;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  uint32_t owner = 0;
  uint32_t mode = 0;
  bool regular = false;
  bool link = false;
  uint32_t kind = 0;
  bool sameFileUnchanged(const FileState& other) const {
    return identity == other.identity && size == other.size && modifiedNs == other.modifiedNs;
  }
  bool operator==(const FileState&) const = default;
};

// The error of a name that no longer leads to the object a call judged:
// ESTALE, or Linux's number for it where the C library has none (the C
// runtime of Windows).
#ifdef ESTALE
constexpr int kStaleError = ESTALE;
#else
constexpr int kStaleError = 116;
#endif

// The owner that stands for root: the superuser on Linux; Administrators
// and SYSTEM on Windows.
constexpr uint32_t kRootOwner = 0;

// Who owns a file and its permission bits. kUnchangedId as owner or group
// leaves that one as it is when the attributes are set.
constexpr uint32_t kUnchangedId = 0xFFFFFFFFu;
struct FileAttributes {
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t owner = kUnchangedId;
  uint32_t group = kUnchangedId;
  bool operator==(const FileAttributes&) const = default;
};

class Env {
 public:
  virtual ~Env() = default;

  // ---- Files ----------------------------------------------------------
  // Opens an existing file for reading and writing, never creating it.
  // denyReadWrite false: no lock ("deny none"). denyReadWrite true: an
  // exclusive lock taken without waiting and held until close; a lock held
  // elsewhere (another process or another open of the same file) makes the
  // open fail with that error (EWOULDBLOCK on Linux).
  // Used by: the run, for "Users" (deny none) and for every last-read file
  // it renumbers (locked, so no one reads a file about to change); the
  // index library, for "User.Name.Index".
  virtual int openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) = 0;

  // Opens an existing regular file for reading only, taking no lock and
  // never creating it: a file that may not be written (mode 0444 for
  // another user, a read-only mount) opens as well; writes through the
  // handle fail. A name that leads to anything but a regular file fails
  // without waiting and without reading from it: EISDIR for a directory,
  // EINVAL for anything else (a FIFO, a device, a socket).
  // Used by: everything that only reads board files (the journal and the
  // record of the last pack, the packed-users check, the index checks, the
  // companion programs), so a file it may not write can still be read and
  // a FIFO planted under a board name never blocks a run.
  virtual int openReadOnly(const std::string& path, FileHandle* file) = 0;

  // Creates an empty file for reading and writing, denying read and write
  // to others, in place of whatever file the name held. A stale file is
  // never cut or written: its lock is taken first (a symbolic link is not
  // followed for it), so a file that another process holds locked is left
  // as it was and the call fails with the lock's error; then its name is
  // removed and a fresh file created exclusively. So a name that was a
  // hard or symbolic link leaves what it led to untouched.
  // Used by: the run, for "Users.New" and "User.New.Name.Index" (a stale
  // one from an earlier run may be a planted link); winnow-report, for the
  // report it writes.
  virtual int createOrReplace(const std::string& path, FileHandle* file) = 0;

  // Creates a new file that must not exist yet (EEXIST otherwise, also
  // when the name is a symbolic link, which is never followed), for
  // reading and writing, denying read and write to others.
  // Used by: ReplacementFile, for the temporary that takes a file's place.
  virtual int createNew(const std::string& path, FileHandle* file) = 0;

  // Reads up to len bytes at the current position. *got receives the count
  // (0 at the end of the file). Retries interrupted reads; a count below len
  // with result 0 means the end of the file was reached. On an error *got
  // still receives the bytes read before it.
  // Used by: the packing pass (the records of "Users", in batches), the
  // last-read renumbering (a whole file at once), the journal and the
  // record of the last pack (read whole before they are trusted).
  virtual int read(FileHandle file, void* buffer, size_t len, size_t* got) = 0;

  // Writes len bytes at the current position. *put receives the count
  // actually written, also when an error is returned, and may be below len:
  // either an error after some bytes (ENOSPC on a full disk) or, rarely,
  // result 0 with *put < len. The caller sees it and decides.
  // Used by: writeWhole (whole_write.h), through which the packing pass and
  // ReplacementFile write; winnow-report, for its report and spreadsheet.
  virtual int write(FileHandle file, const void* buffer, size_t len, size_t* put) = 0;

  // Positioned read and write; they leave the current position alone.
  // readAt is used by the readers of the index and of the packed user
  // file and by the companion programs; writeAt by writeWholeAt, through
  // which the tree writer puts its pages.
  virtual int readAt(FileHandle file, uint64_t offset, void* buffer, size_t len, size_t* got) = 0;
  virtual int writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
                      size_t* put) = 0;

  // Sets the current position, counted from the start of the file.
  // Used by: the packing pass, which reads "Users" again from its start.
  virtual int seek(FileHandle file, uint64_t offset) = 0;

  // The file's size in bytes.
  // Used by: whatever must know how much a file holds before reading it
  // (the user file, the index, a last-read file, the journal).
  virtual int fileSize(FileHandle file, uint64_t* size) = 0;

  // Cuts or lengthens (with zero bytes) the file to size bytes. A file of
  // that size already is left as it is: some file systems refuse a cut
  // that cuts nothing (a FAT driver through FUSE), and wine makes one of a
  // byte written beyond the end and a cut back, which such a volume leaves
  // damaged. A size that the volume reports otherwise afterwards, though
  // the call succeeded, is EIO.
  // Used by: the index library, which gives a new index its final size
  // (the size its pages already reach, unless an older tree was longer).
  virtual int setFileSize(FileHandle file, uint64_t size) = 0;

  // Flushes the file's data and size to the disk (fsync).
  // Used by: every file the run commits to ("Users.New", the new index,
  // the replacements, the journal) before it relies on it.
  virtual int flush(FileHandle file) = 0;

  // Starts writing the bytes [offset, offset + len) of the file to the disk
  // without waiting for them, so that a later flush has less to wait for.
  // A hint: nothing is reported, nothing becomes durable before flush, and
  // the default does nothing.
  // Used by: the packing pass, behind the records it wrote.
  virtual void startWriteBack(FileHandle file, uint64_t offset, uint64_t len) {
    (void)file;
    (void)offset;
    (void)len;
  }

  // Closes the file and releases its lock. The handle is gone even when an
  // error is returned.
  // Used by: every owner of a handle (ScopedFile, ReplacementFile, ...); a
  // failed close of a written file is a failed write.
  virtual int close(FileHandle file) = 0;

  // Sets the permission bits of an open file.
  // Used by: ReplacementFile and the offline-tag back-up directory, which
  // take the mode of what they stand in for.
  virtual int setFileMode(FileHandle file, uint32_t mode) = 0;

  // ---- Owner and mode ---------------------------------------------------
  // A file written in place of another takes that file's attributes, so a
  // run leaves the board's files with the owner and permissions it found.
  // The attributes of an open file. Used by: the run ("Users" for
  // "Users.New"), the index, the last-read renumbering, the offline tags.
  virtual int fileAttributes(FileHandle file, FileAttributes* attributes) = 0;
  // The attributes of what a name is, without following a symbolic link:
  // a name that is one fails with ELOOP. Used by: the run, for the index
  // the new one replaces and for the group the journal takes from "Users".
  virtual int pathAttributes(const std::string& path, FileAttributes* attributes) = 0;
  // Gives an open file an owner and a group (kUnchangedId: that one stays)
  // where the process may set them: a refusal (EPERM) is not an error, the
  // file keeps the ids it has. setFileMode then sets the mode, which a
  // change of owner may have stripped of its set-id bits. Used by:
  // ReplacementFile and the offline-tag back-up directory.
  virtual int setFileOwner(FileHandle file, uint32_t owner, uint32_t group) = 0;
  // Gives the regular file a name leads to the owner and group (as
  // setFileOwner) and then the mode; never through a symbolic link (ELOOP),
  // never for anything but a regular file (EINVAL). Used by: the run, for
  // the new index, which the index library created by name.
  virtual int setPathAttributes(const std::string& path, const FileAttributes& attributes) = 0;

  // ---- Names ----------------------------------------------------------
  // Deletes a file by name. Fails when the name is absent (ENOENT) or names
  // a directory (EISDIR on Linux).
  // Used by: the run (new files it gives up, the old pair after a commit,
  // its journal), ReplacementFile, the last-read code, winnow-undo.
  virtual int deleteFile(const std::string& path) = 0;

  // Returns when every deleteDetachedAt made so far has been carried out.
  // Used by: the offline tags, before the run goes on from their deletion.
  virtual void awaitDetachedDeletes() {}

  // Renames a file within its directory. Never replaces: when `to` exists,
  // as a file or as anything else, the call fails with EEXIST and both
  // names are untouched.
  // Used by: the swap of the user files and winnow-undo, which must never
  // put a file over one that appeared meanwhile.
  virtual int renameNoReplace(const std::string& from, const std::string& to) = 0;

  // Renames `from` over `to`, replacing `to` atomically when it exists.
  // Used only for a rewritten file that takes the place of its original:
  // ReplacementFile, the record of the last pack, winnow-undo (the pair).
  virtual int renameReplace(const std::string& from, const std::string& to) = 0;

  // ---- Files held for their rename ------------------------------------------
  // A step that renames or deletes a file after a commit must not find the
  // file refused to it then: another program that has it open can keep
  // Windows from renaming or deleting it, and a failure after the commit
  // leaves the board half changed. So the file is opened for its rename
  // before the commit, and the rename goes through that handle.
  //
  // Opens the file that `path` names itself (a symbolic link is held as
  // the link, never followed) for nothing but its state (fileState), a
  // rename and a delete, and from then on, until close, denies others
  // what would keep it from being renamed or deleted: on Windows the open
  // asks for the right to delete and shares reading and writing but not
  // deletion, so it fails while another program holds the file open
  // without delete sharing (EAGAIN, 11, a sharing violation; the caller may
  // try again shortly, as such holds of scanners and indexers are short),
  // and no program can open the file so afterwards. On Linux nothing can
  // keep a name from being renamed: the open is a look at the file
  // (O_PATH), which the calls below check the name against. ENOENT when
  // the name is absent; EISDIR for a directory (a link to one is held as
  // the link), which no step of a swap may rename or delete. The handle is
  // released by close.
  // Used by: the swap of the pair (the pair, the new pair and the earlier
  // back-ups, held from before the commit to their renames) and
  // winnow-undo's swap of the pair back.
  virtual int openForRename(const std::string& path, FileHandle* file) = 0;

  // Renames the file held as `file` (openForRename), whose name is `from`,
  // to `to` in the same directory. replace false: an existing `to` makes
  // the call fail with EEXIST and both names stay; replace true: `to` is
  // replaced atomically where the system can (on Windows the rename with
  // POSIX semantics, which also replaces a target others hold open with
  // delete sharing; where it is missing, a plain rename over a target no
  // one holds open). When `from` names another file than the held one the
  // call fails with kStaleError, and with ENOENT when it is absent; nothing
  // changes then. The handle stays held, now under `to`.
  // Used by: the swap of the pair and winnow-undo, through the handles
  // held from before their commits; built so that a held original can be
  // renamed to its back-up name, and a held replacement into its place.
  virtual int renameHeld(FileHandle file, const std::string& from, const std::string& to,
                         bool replace) = 0;

  // Deletes the name `name` of the file held as `file` (openForRename) and
  // closes the handle, whatever the result. When `name` names another file
  // than the held one the call fails with kStaleError, and with ENOENT when
  // it is absent, and deletes nothing. On
  // Windows the name is gone when the call returns, also while another
  // program holds the file open with delete sharing (the file itself goes
  // when its last handle is closed).
  // Used by: the swap of the pair, for the earlier back-ups and, with /K,
  // the old pair.
  virtual int deleteHeld(FileHandle file, const std::string& name) = 0;

  // openForRename of `name` (one component, as for openDirectoryAt) in the
  // directory `dir` (a handle of openDirectory, openDirectoryAt or
  // openDirectoryFollowingAt), the same hold with the same errors, and one
  // more on Windows: a file with the read-only attribute fails with EACCES
  // (5), since no rename may put another file over it there, whoever runs.
  // Used by: the last-read renumbering, which holds every last-read file it
  // replaces, and each replacement it wrote, from before the commit to
  // their renames.
  virtual int openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) = 0;

  // renameHeld inside the directory `dir`: the file held as `file`
  // (openForRename or openForRenameAt), whose name in `dir` is `from`, gets
  // the name `to` there (both one component). The same checks and results
  // as renameHeld; the handle stays held, now under `to`.
  // Used by: the last-read code, for each original it keeps as its back-up
  // and each replacement it puts in its place.
  virtual int renameHeldAt(FileHandle file, FileHandle dir, const std::string& from,
                           const std::string& to, bool replace) = 0;

  // deleteHeld inside the directory `dir`: the name `name` (one component)
  // of the file held as `file` (openForRenameAt) is deleted and the handle
  // closed, whatever the result. When `name` names another file than the
  // held one the call fails with kStaleError, and with ENOENT when it is
  // absent, and deletes nothing.
  // Used by: the removal of the earlier pack's last-read back-ups, each
  // held from before the commit of the run that removes it.
  virtual int deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) = 0;

  // Whether a held file (openForRename, openForRenameAt) may have another
  // file renamed over its name while it is held. True on Linux, where a
  // hold keeps nothing from happening to a name. False on Windows: the
  // hold's right to delete, shared with nobody, keeps every other rename
  // or delete off that file, the process's own too, so a held file leaves
  // its name through its own handle before another takes it.
  // Asked by: the last-read code, which on Windows renames each original
  // to its back-up rather than linking it there.
  virtual bool replacesHeldFiles() const { return true; }

  // Waits about `milliseconds` before the caller tries again.
  // Used by: the holds above, which try a sharing violation again a few
  // times over about a second.
  virtual void waitMilliseconds(int milliseconds) = 0;

  // Flushes a directory's entries (creates, renames, deletes) to the disk.
  // Used by: every step whose renames or creates must survive a crash
  // before the next one (the swap, the replacements, the journal).
  virtual int flushDirectory(const std::string& path) = 0;

  // Flushes the entries of the directory `dir`, a handle of openDirectoryAt
  // or openDirectoryFollowingAt, so that a directory renamed or exchanged
  // after it was opened is never the one flushed in its stead.
  // Used by: whatever works in a directory through its handle (the offline
  // tags, the last-read files).
  virtual int flushOpenDirectory(FileHandle dir) = 0;

  // Whether a name exists (as anything); 0 with *exists set, or an error.
  // Used by: the run and winnow-undo, which decide by what is present
  // (a journal, a left-over new file, a replacement still waiting).
  virtual int pathExists(const std::string& path, bool* exists) = 0;

  // The identity of the object a name leads to (symbolic links followed).
  // Used by: the last-read renumbering, which searches a directory once
  // however it is named; winnow-report, which tells board directories
  // apart.
  virtual int identity(const std::string& path, FileIdentity* id) = 0;

  // The state of what a name leads to (followLinks) or of the object the
  // name itself is (a symbolic link then gives its own state, link set,
  // not regular), and of an open file. A trailing separator is no part of
  // the name: "bases\\" is looked at as "bases", so that a link to a
  // directory can be seen as the link it is.
  // Used by: the run, which checks before it commits or completes that
  // "Users" and the new files are still what it read and wrote; the
  // last-read code; the owner rule for links (link_rule.h), which looks
  // at a name and at what it leads to.
  virtual int pathState(const std::string& path, bool followLinks, FileState* state) = 0;
  virtual int fileState(FileHandle file, FileState* state) = 0;

  // The path of what a name leads to with every symbolic link resolved,
  // absolute, in the operating system's form (which the system's form
  // carries as it is), and the identity of the object that path names when
  // it has been resolved. A trailing separator is no part of the name. A
  // name that leads nowhere fails with ENOENT, one that loops with ELOOP.
  // Used by: the owner rule for links, for the file a followed link leads
  // to, which is the one a run then replaces.
  virtual int resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) = 0;

  // The user the process runs as (its effective user ID).
  // Used by: the run, which trusts a journal or record only when it
  // belongs to this user or to root.
  virtual uint32_t runningUser() = 0;

  // ---- The owner rule for symbolic links ----------------------------------
  // Whoever may write a directory of the board may plant symbolic links in
  // it, while the run often has root's rights: a link met inside the board
  // is followed only when it belongs to root or to the owner of what it
  // leads to ("follow links if the owner matches"), so nobody can steer the
  // run to a file that is not theirs. A directory the sysop named is the
  // sysop's choice and is not judged; the names met inside it are.
  enum class LinkVerdict {
    kNotALink,  // the name is no symbolic link
    kFollowed,  // a link of root's, or of the owner of what it leads to
    kRefused,   // any other link: it must be left alone
  };
  // Judges the name `path` itself (never following it for the question
  // whether it is a link). `opened`, when not kNoFile, is a handle just
  // opened through `path`, and the verdict is about that very file: when
  // the name no longer leads to it (it was changed in between), the call
  // fails with kStaleError (ESTALE). Without a handle the verdict is about
  // what the name leads to now. *target, when given, receives for kNotALink
  // and kFollowed the path of what the name leads to with every link
  // resolved, absolute, in the operating system's form (which the system's
  // form carries as it is); it is untouched for kRefused. A link that leads
  // nowhere fails with ENOENT, one that loops with ELOOP.
  // The rule is the same on every system and no Env implements it: this
  // call applies judgeLinkByOwner (link_rule.h) to the Env's own pathState,
  // fileState and resolvePath. It is a call of the Env nonetheless, so that
  // a wrapper hands a judgement to the Env it wraps whole: a test double
  // counts it as one call and fails it as one.
  // Used by: the last-read code, for each directory it opened by name (the
  // default message-base directory by the owner rule; every directory, to
  // know the handle is the one the name reached), and the trust check of
  // a journal's last-read entries.
  virtual int judgeLink(const std::string& path, FileHandle opened, LinkVerdict* verdict,
                        std::string* target);

  // ---- Directory search -------------------------------------------------
  // Starts a search of directory `dir` for regular files (a symbolic link
  // counts as what it points to) whose names end in `suffix`, compared
  // without regard to ASCII case (".LMR" matches "a.lmr"). On success
  // *search is open and *name holds the first match (the bare file name);
  // ENOENT with no handle open means nothing matched or the directory does
  // not exist or cannot be read. The handle is always released by
  // findClose, also after a failed findNext. The order of the matches is
  // the implementation's; the Linux one yields them sorted by byte order.
  // Used by: the last-read renumbering ("*.LMR", and its own left-over
  // replacements); winnow-report.
  virtual int findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                        std::string* name) = 0;
  // The next match; ENOENT when there is none.
  virtual int findNext(SearchHandle search, std::string* name) = 0;
  virtual int findClose(SearchHandle search) = 0;
  // Whether directory `dir` can be searched, for telling a directory
  // without matches from one that cannot be looked into: 0 when it is a
  // directory whose names may be read, otherwise the system's error (ENOENT
  // when absent, ENOTDIR when not a directory, EACCES when its names may
  // not be read).
  // Used by: the last-read renumbering and winnow-report, after a search
  // that found nothing.
  virtual int checkDirectory(const std::string& dir) = 0;

  // ---- Run lock, directories opened without following links, file type --
  // Takes an exclusive lock on directory `path` without waiting, held until
  // *lock is closed (close) or the process ends; nothing is created in the
  // directory. A lock held elsewhere (another process, or another
  // lockDirectory of the same directory in this one) makes the call fail
  // with that error (EWOULDBLOCK on Linux). Only those who ask for the lock
  // are bound by it.
  // Used by: the run lock (one run of a board at a time); winnow-report,
  // which holds it so no pack starts while it reads the board.
  virtual int lockDirectory(const std::string& path, FileHandle* lock) = 0;

  // Opens directory `name` inside the directory `base` (a handle of this
  // call, or kNoFile for the current directory) without following a
  // symbolic link. `name` is one component: empty, ".", ".." and names
  // holding '\\' or '/' fail with EINVAL. A symbolic link fails with ELOOP,
  // whatever it leads to; anything else that is not a directory with
  // ENOTDIR; an absent name with ENOENT. The handle is released by close.
  // A directory that may be searched but not read opens all the same; its
  // listing then fails.
  // Used by: the offline tags, which reach "System\\Offline_Tags" one
  // component at a time so no planted link leads them elsewhere; with the
  // calls below, which work inside a directory so opened.
  virtual int openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) = 0;

  // The same, but a symbolic link is followed to what it leads to, which
  // must be a directory (ENOTDIR otherwise; ELOOP for a loop). Whether the
  // link may be followed is the caller's to judge, through the handle this
  // call gives (judgeLink with it as `opened`).
  // Used by: the offline tags, for a component of "System\\Offline_Tags"
  // that is a link, which is worked in only as the owner rule allows.
  virtual int openDirectoryFollowingAt(FileHandle base, const std::string& name,
                                       FileHandle* dir) = 0;

  // Hands every name in the directory `dir` (opened with openDirectoryAt)
  // to `visit`, whatever it names (files, directories, links, anything
  // else), except "." and "..", in the directory's own order. Fails with
  // the system's error when the directory cannot be read; `visit` may then
  // have seen some of the names. The handle stays open, and each call lists
  // the directory from its start.
  // Used by: the offline tags, for the tag files and their back-ups.
  virtual int listDirectoryAt(FileHandle dir,
                              const std::function<void(std::string_view name)>& visit) = 0;

  // Deletes the name `name` (one component, as for openDirectoryAt) from
  // the directory `dir` opened with openDirectoryAt. A symbolic link is
  // deleted itself, never what it leads to; a directory is never deleted
  // (EISDIR on Linux).
  // Used by: the default deleteDetachedAt below, which the Windows Env and
  // every wrapper keep, so the offline tags' deletions come here there.
  virtual int deleteFileAt(FileHandle dir, const std::string& name) = 0;

  // Deletes `name` in the directory `dir` as deleteFileAt does, but the
  // caller does not wait for the outcome and never learns it. The deletion
  // may be carried out later and on another thread, in any order with other
  // such deletions, but before awaitDetachedDeletes returns; the name is
  // copied, and the caller keeps `dir` open until then. The default deletes
  // at once through deleteFileAt, so an Env that counts or fails calls sees
  // each one, in order.
  // Used by: the offline tags, whose thousands of deletions would otherwise
  // each wait for the disk in turn.
  virtual void deleteDetachedAt(FileHandle dir, const std::string& name) {
    (void)deleteFileAt(dir, name);
  }

  // Renames `from` in the directory `fromDir` to `to` in the directory
  // `toDir` (both opened with openDirectoryAt; one component each, as for
  // openDirectoryAt). A symbolic link is renamed itself, never followed.
  // replace false: an existing `to` makes the call fail with EEXIST and
  // both names stay; replace true: it is replaced atomically.
  // Used by: the offline tags, which move a removed tag into the back-up
  // directory.
  virtual int renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                       const std::string& to, bool replace) = 0;

  // Gives the file `from` in the directory `fromDir` a second name `to` in
  // the directory `toDir` (a hard link; both directories handles of
  // openDirectoryAt or openDirectoryFollowingAt, one component each, as for
  // openDirectoryAt). A symbolic link is linked itself, never followed.
  // Never replaces: EEXIST when `to` exists, as anything, and both names
  // stay. A file system without hard links, or one that refuses this link,
  // fails with its error (EPERM, EOPNOTSUPP, EMLINK on Linux; on Windows
  // the error of CreateHardLinkW); the caller may rename instead.
  // Used by: the offline tags, which move a removed tag into the back-up
  // directory by a link and the deletion of its old name: unlike renames
  // between two directories, those take no lock of the whole file system
  // and go on side by side on threads; the last-read code (both
  // directories one), which keeps each original under its back-up name
  // while its name goes on holding it.
  virtual int linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                     const std::string& to) = 0;

  // Whether the directory `dir` (a handle of openDirectoryAt or
  // openDirectoryFollowingAt) finds its names without regard to case, so
  // that "JOHN DOE" and "John Doe" are one file there: 0 with *ignore set,
  // or the error of the question. On Linux a directory with the casefold
  // attribute (ext4, f2fs: FS_CASEFOLD_FL); a file system without such
  // attributes answers false. On Windows always true: a directory made
  // case-sensitive by hand is still taken as blind, which only leaves
  // more tags alone.
  // Used by: the pack, which then leaves alone the tag of a dropped user
  // whose name is a kept user's in another case.
  virtual int namesIgnoreCase(FileHandle dir, bool* ignore) = 0;

  // Creates the directory `name` (one component) inside `base` (a handle of
  // openDirectoryAt, or kNoFile for the current directory) with the
  // permission bits `mode` (the process's umask applies); EEXIST when the
  // name exists as anything.
  // Used by: the offline tags, for "System\\Offline_Tags.Old".
  virtual int createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) = 0;

  // Removes the empty directory `name` (one component) inside `base`;
  // ENOTEMPTY when it holds anything, ENOTDIR when it is no directory (a
  // symbolic link is never followed).
  // Used by: the offline tags, for a back-up directory left empty.
  virtual int removeDirectoryAt(FileHandle base, const std::string& name) = 0;

  // ---- Files inside a directory opened once ------------------------------
  // A directory judged once must stay the one worked in: whoever may write
  // the directory above it can rename or exchange its name at any moment,
  // and a name looked up again could lead into another board. The calls
  // below take a handle of openDirectory (or of openDirectoryAt or
  // openDirectoryFollowingAt) and one component `name` inside it (empty,
  // ".", ".." and names holding '\\' or '/' fail with EINVAL; on Windows ':'
  // too); whatever the directory's name leads to meanwhile, they work in
  // the directory the handle stands for. On Windows, where a relative open
  // is not at hand, the handle's final path is taken before and after the
  // call, and a directory that moved in between fails the call with
  // kStaleError (an open is then closed again).

  // Opens the directory a path leads to (symbolic links followed, a
  // trailing separator no part of it), for listing where it may be listed:
  // ENOENT when absent, ENOTDIR when no directory, EACCES when its names
  // may not be read. The handle is released by close; judgeLink with it as
  // `opened` judges the name it was reached by.
  // Used by: the last-read code (each message-base directory, the
  // directory a followed link leads into, each directory of a journal's
  // entries) and winnow-undo (the directories of the last-read back-ups).
  virtual int openDirectory(const std::string& path, FileHandle* dir) = 0;

  // findFirst through an open directory: the same matches in the same
  // order, but the directory is the handle's. ENOENT when nothing matched;
  // the system's error when the directory cannot be listed (EACCES for one
  // that may be searched but not read).
  // Used by: the last-read renumbering ("*.LMR" and its leftovers).
  virtual int findFirstAt(FileHandle dir, const std::string& suffix, SearchHandle* search,
                          std::string* name) = 0;

  // openExisting of `name` in `dir`: a symbolic link is followed (the
  // caller judges it through judgeLinkAt with the handle it gets).
  // Used by: the last-read renumbering, for every last-read file.
  virtual int openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                             FileHandle* file) = 0;

  // createNew of `name` in `dir`: EEXIST when it exists as anything, a
  // symbolic link included, which is never followed.
  // Used by: the last-read renumbering, for each replacement.
  virtual int createNewAt(FileHandle dir, const std::string& name, FileHandle* file) = 0;

  // pathState of `name` in `dir`.
  // Used by: judgeLinkAt; the completion of a journal's replacements and
  // winnow-undo, which look at a replacement or back-up before its rename.
  virtual int pathStateAt(FileHandle dir, const std::string& name, bool followLinks,
                          FileState* state) = 0;

  // resolvePath of `name` in `dir`: the absolute path, every link
  // resolved, of what the name leads to, and that object's identity.
  // Used by: judgeLinkAt, for the file a followed link leads to.
  virtual int resolvePathAt(FileHandle dir, const std::string& name, std::string* resolved,
                            FileIdentity* id) = 0;

  // judgeLink for the name `name` in `dir`: the same rule and the same
  // checks, each look taken through the directory's handle (pathStateAt,
  // resolvePathAt), so that the verdict is about a name of the directory
  // the caller works in. *target, when given, is filled for kFollowed
  // alone (untouched otherwise). Not implemented by any Env: judgeLinkByOwnerAt
  // (link_rule.h), one call of the Env as judgeLink is.
  // Used by: the last-read renumbering, for every last-read file.
  virtual int judgeLinkAt(FileHandle dir, const std::string& name, FileHandle opened,
                          LinkVerdict* verdict, std::string* target);

  // What an open handle is: a regular file, a directory, or anything else
  // (a device, a pipe, a socket).
  // Used by: the run, which packs "Users" only when it is a regular file.
  enum class FileType { kRegular, kDirectory, kOther };
  virtual int fileType(FileHandle file, FileType* type) = 0;

  // ---- Memory -----------------------------------------------------------
  // Zero-filled memory of `bytes` bytes, or nullptr when it cannot be had.
  // A request for 0 bytes fails. Never throws.
  // Used by: every large buffer of the system (the OldNewIndex, the
  // last-read buffers, the index library's pages and keys, the report),
  // so a refusal is a line and an exit code, never an exception.
  virtual void* allocZeroed(size_t bytes) = 0;
  virtual void freeMemory(void* block) = 0;

  // ---- Time ---------------------------------------------------------------
  // The calendar clock in whole seconds since 1970-01-01 00:00 UTC.
  // Used by: the retention rules (the age of a last call), the run's
  // timing line, winnow-report.
  virtual int64_t now() = 0;
  // Converts a calendar time to local broken-down time. With "TZ" unset the
  // zone is the machine's own, as the system keeps it (/etc/localtime on
  // Linux, the system's time zone on Windows); with "TZ" set, the C
  // library's reading of it holds. False on failure.
  // Used by: the retention rules, the dates the run, winnow-undo and
  // winnow-report print.
  virtual bool localTime(int64_t time, LocalTime* out) = 0;

  // ---- Process environment and console ----------------------------------
  // The process environment as "NAME=value" entries, in environment order,
  // ending with nullptr.
  // Used by: findEnvironmentVariable and its kin below ("XMSG", "XXMSG",
  // the colour and locale variables, "TZ").
  virtual const char* const* environment() = 0;
  // Writes bytes to standard output, unbuffered, all of them. A console
  // that cannot be written (a closed pipe, EIO) loses the bytes and nothing
  // else: the call never fails, never waits for a reader that is gone, and
  // never ends the process.
  // Used by: the console writer (console.h), through which every line goes.
  virtual void writeConsole(const char* data, size_t len) = 0;
  // Makes a console whose reader went away (a closed pipe) an error of the
  // write rather than a signal that ends the process (SIGPIPE on Linux).
  // Called once at start-up, before the first line is printed, by winnow
  // and winnow-undo.
  virtual void ignoreBrokenPipe() = 0;
  // Makes a write beyond the process's file-size limit an error of the
  // write (EFBIG on Linux), which the run reports with the file's name,
  // rather than a signal that ends the process without a word (SIGXFSZ).
  // Called once at start-up, by winnow, winnow-undo and winnow-report. By
  // default nothing changes.
  virtual void ignoreFileSizeLimitSignal() {}

  // ---- Stop signals -----------------------------------------------------
  // Whether calls may come from two threads at once, each on files of its
  // own (one reading a file while another writes others). The system's Env
  // takes them; by default an Env does not, and a caller then makes every
  // call from one thread, in order, so that an Env that counts or fails
  // calls sees the same calls in the same order on every run.
  // Asked by: the packing pass and the last-read renumbering (reading
  // ahead, writing side by side), winnow-report.
  virtual bool takesCallsFromThreads() const { return false; }

  // From now on an interrupt, a termination request or a hang-up (SIGINT,
  // SIGTERM, SIGHUP on Linux) no longer ends the process at once: the first
  // is noted, and stopRequested() answers true from then on; a second one
  // ends the process as the signal would have. A run looks at the note only
  // where stopping leaves the board as it was. By default nothing is caught.
  // Used by: the run and winnow-undo, which stop cleanly before their
  // commit point and finish after it.
  virtual void catchStopSignals() {}
  virtual bool stopRequested() { return false; }
  // The lines said when a stop signal comes while they are set (nullptr:
  // none), from the signal's handler, at once: `first` for the first
  // signal, `second` for the one that ends the process. Each goes to
  // standard output, and to standard error as well when that is a terminal
  // other than standard output, so the one who pressed the key sees it.
  // The texts must live as long as the process. By default nothing is said.
  // Used by: the run, which says whether it stops or finishes first.
  virtual void setStopSignalLines(const char* first, const char* second) {
    (void)first;
    (void)second;
  }
  // Whether standard output is a terminal. The default answers false.
  // Used by: the console writer, which prints colour only to a terminal.
  virtual bool consoleIsTerminal() { return false; }

  // ---- Standard error, for a progress line ------------------------------
  // Used by: the progress line (progress.h), drawn on standard error only
  // when that is a terminal, and kept off a standard output that shares it.
  // Whether standard error is a terminal, and whether standard output is
  // that same terminal. The defaults answer false.
  virtual bool errorConsoleIsTerminal() { return false; }
  virtual bool consoleIsErrorConsole() { return false; }
  // The width of the terminal of standard error in columns, 0 when unknown.
  virtual int errorConsoleWidth() { return 0; }
  // Writes bytes to standard error as writeConsole does to standard output:
  // unbuffered, never failing. The default drops them.
  virtual void writeErrorConsole(const char* data, size_t len) {
    (void)data;
    (void)len;
  }
  // A clock for pacing, in milliseconds from an arbitrary start, never
  // going back. The default counts the calendar clock's seconds.
  virtual int64_t steadyMilliseconds() { return now() * 1000; }
};

// The process-wide Env: the operating system's own unless a test set another.
Env* env();
// The operating system's Env, whatever setEnv installed: defined beside it,
// in env_posix.cc or env_windows.cc.
Env* defaultEnv();
// Whether the operating system itself takes the backslash for a separator
// (Windows), or keeps it as an ordinary character of a name (Linux), where
// a name read from the disk may hold one and must never be split there.
// Defined beside defaultEnv.
bool backslashIsSeparator();
// Installs `e` as the process-wide Env (nullptr restores the default).
void setEnv(Env* e);

// The number an "Error %d" line shows for an error an Env call returned.
// On Linux the error itself (errno). On Windows the system's own code
// (GetLastError) that this value last came from on the calling thread, as
// the sysop's documentation and every other program there give it (2 not
// found, 5 access denied, 32 sharing violation, 112 disk full); for a value
// that no Windows call gave on this thread (the system's own EINVAL for a
// bad name, ENOSPC for a write that stopped short) the usual Windows code
// of that errno value. Never used in a comparison: only shown.
// Used by: every line that names an error of an Env call.
int shownError(int error);

// Installs an Env for the lifetime of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* e) : previous_(env()) { setEnv(e); }
  ~ScopedEnv() { setEnv(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// Looks a variable up in env()->environment(): the first entry whose name
// equals `name` without regard to ASCII case and is followed by "=". Returns
// its value (possibly empty) or nullptr when unset.
const char* findEnvironmentVariable(const char* name);

// The same with the name matched exactly, as for every variable that is
// not the board's own ("NO_COLOR", "TERM", "LANG", ...).
const char* findExactEnvironmentVariable(const char* name);
// Whether that variable is present and not empty.
bool environmentFlagSet(const char* name);

}  // namespace winnow
