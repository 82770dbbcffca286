// The offline-tag files of the board: "System\Offline_Tags\<real name>",
// one per user who has tags waiting. The packing pass finds which dropped
// users have one; the run deletes them once it has committed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/env.h"

namespace winnow {

// A name that can stand as one file name inside the tag directory: joined
// to the directory, anything else would name the directory itself, climb
// out of it, or reach into another one.
bool isSafeTagName(std::string_view name);

// The tag directory, opened one component at a time below the board
// directory, a component that is a symbolic link followed only as the
// owner rule allows, so that a link planted in the board cannot lead the
// deletions into another account's directory; every tag is deleted
// relative to that handle. The names the directory holds are kept as
// hashes in a table: a dropped user whose name is not among them has no
// tag file, and asking the file system to delete it would cost a directory
// lookup that finds nothing (on a large board most dropped users never had
// tags). Two names of one hash cost at most a deletion that finds nothing.
class OfflineTagDirectory {
 public:
  OfflineTagDirectory() = default;
  ~OfflineTagDirectory();
  OfflineTagDirectory(const OfflineTagDirectory&) = delete;
  OfflineTagDirectory& operator=(const OfflineTagDirectory&) = delete;

  // Opens and lists the directory. A component that is a symbolic link is
  // followed only as the owner rule allows (Env::judgeLink, judged through
  // the handle opened by way of it). When a component is a link the rule
  // does not follow, or cannot be opened for any cause but its absence (no
  // descriptor left, access denied), nothing is opened and, with report,
  // one line names it
  // ("\"System\" is a symbolic link: no offline tags deleted", "Error %d
  // opening \"System\\Offline_Tags\": no offline tags deleted"), on a line
  // of its own: midLine says the console is in the middle of one. An
  // absent directory (or a file in its place) is a board without tags and
  // passes in silence. When it
  // opens but cannot be listed, every name may have a tag.
  void open(bool report, bool midLine = false);

  bool isOpen() const { return dir_ != kNoFile; }

  // Whether the directory may hold a tag of `name` (false when it is not
  // open). In a directory blind to case, "JOHN DOE" is held where "John
  // Doe" is.
  bool mayHold(std::string_view name) const;

  // The name of `name`'s tag file as the directory lists it: in a directory
  // blind to case, "JOHN DOE" for "John Doe" when that is the name the file
  // has; otherwise, or when the listing has no such name, `name` itself.
  std::string_view listedName(std::string_view name) const;

  // Whether the open directory finds its names without regard to case
  // (Env::namesIgnoreCase), so that two users whose names differ only in
  // case share one tag file; a directory that cannot tell is taken as
  // blind. False when it is not open.
  bool namesIgnoreCase() const { return dir_ != kNoFile && ignoresCase_; }

  // Deletes the tag of `name`, a name isSafeTagName accepts, in the
  // background; waitForDeletions() returns once every one is done.
  void deleteTag(const std::string& name) const;
  void waitForDeletions() const;
  // Flushes the directory's entries through its handle; 0 when it is not
  // open, or the error.
  int flush() const;

 private:
  void list();
  static uint64_t hashOf(std::string_view name, bool foldCase);
  static size_t placeOf(uint64_t hash, size_t places);
  static constexpr uint64_t kNoHash = 0;

  FileHandle dir_ = kNoFile;
  std::vector<uint64_t> hashes_;  // the names' hashes, open-addressed; kNoHash: empty
  // Blind to case: each name as listed, by the name in capitals; else empty.
  std::unordered_map<std::string, std::string> listedNames_;
  bool listed_ = false;
  bool ignoresCase_ = false;
};

// Deletes the offline-tag files of `names` (names isSafeTagName accepts;
// others are passed over), each relative to the tag directory opened as
// above; when it cannot be, a line says so, as open(true) does, at the
// start of a line. A name without a file is what was wanted. Every
// deletion is done, and the directory flushed, when it returns; nothing
// else is printed.
void deleteOfflineTags(const std::vector<std::string>& names);

// The functions below that keep tags work with a tag back-up directory:
// `backups`, one name beside "Offline_Tags" inside "System". They reach
// "System" and "Offline_Tags" as OfflineTagDirectory does (a link only as
// the owner rule follows it), the back-up directory never through a link.

// Moves the offline-tag files of `names` (names isSafeTagName accepts) from
// the tag directory into the tag back-up directory, replacing a back-up of
// the same name; the back-up directory is created when absent, with the
// owner, group and mode of the tag directory. A tag already gone was moved
// already, and so was one whose back-up is the same file under its second
// name (see tagIsItsBackup): its old name goes. Where the Env takes calls
// from threads a move is a link and then the deletion of the old name, on
// a few threads, so a crash may leave a tag under both names; elsewhere,
// and for a tag the file system will not link, a rename. The back-up
// directory and then the tag directory are flushed through their handles.
// Like deleteOfflineTags nothing is printed: a tag that cannot be moved
// stays where it is.
void setAsideOfflineTags(const std::vector<std::string>& names, const std::string& backups);

// Whether the tag `name` and its back-up in the tag back-up directory
// `backups` are one file under two names, as a move into the back-up
// directory leaves it when it stops between its link and the deletion of
// the old name (the move is then as good as done: the back-up is the tag).
// Each name is looked at as it is, never through a symbolic link. 0 with
// *same set; or the error (ENOENT when either is absent).
int tagIsItsBackup(const std::string& backups, const std::string& name, bool* same);

// Deletes the back-ups of `names` from the tag back-up directory (one
// already gone is what was wanted) in the background, waits for every
// deletion and flushes the directory; nothing is printed.
void deleteTagBackups(const std::vector<std::string>& names, const std::string& backups);

// The size and the 64-bit hash (platform/hash64.h) of the tag file `name`
// in the tag directory (`backups` empty) or in the tag back-up directory
// `backups`. The file is never reached through a symbolic link, and nothing but a regular file is
// read. 0; ENOENT when there is none; ELOOP or EINVAL for a link or anything but a regular file; or
// the error of the read.
int fingerprintTagFile(const std::string& backups, const std::string& name, uint64_t* size,
                       uint64_t* hash);

// The same for each of `names` in turn, the directory opened once: `take`
// gets each name's index, the result fingerprintTagFile would give, and
// the size and hash; it returns false to stop. 0, or the error opening the
// directory (then `take` is not called).
int fingerprintTagFiles(const std::string& backups, const std::vector<std::string>& names,
                        const std::function<bool(size_t, int, uint64_t, uint64_t)>& take);

// The names the tag directory and the tag back-up directory hold. 0, with an absent directory
// holding nothing; or the error, with *failed naming the directory
// ("System\\Offline_Tags\\" or the back-up directory's path).
int listOfflineTags(const std::string& backups, std::vector<std::string>* tagNames,
                    std::vector<std::string>* backupNames, std::string* failed);

// Moves the back-ups of `names` back into the tag directory, never
// replacing a file there; a back-up already gone is passed over, its name
// added to *gone when given, and one that is the tag under a second name
// (tagIsItsBackup) loses that name. Then removes the back-up directory when it is
// empty (one that still holds other files stays) and flushes both
// directories; a board without the tag directory has nothing to put back.
// 0, or the error of the first step that failed with *failed naming its
// file or directory.
int restoreOfflineTags(const std::vector<std::string>& names, const std::string& backups,
                       std::string* failed, std::vector<std::string>* gone = nullptr);

}  // namespace winnow
