// The offline-tag directory (see offline_tags.h).
#include "pack/offline_tags.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ascii.h"
#include "platform/console.h"
#include "platform/hash64.h"

namespace winnow {
namespace {

// The tag directory, one component after the other below the board
// directory.
constexpr const char* kTagDirectoryPath[] = {"System", "Offline_Tags"};
constexpr char kTagDirectoryName[] = "System\\Offline_Tags\\";
constexpr char kSystemDirectoryName[] = "System\\";

// Opens the component `name` of the tag directory's path inside `base`;
// `path` is the component's path from the board directory. A component
// that is a symbolic link is worked in only as the owner rule allows
// (Env::judgeLink): it is opened through the link, and that very handle
// must be what a link the rule follows leads to, so that the directory
// judged is the one worked in. Any other link, and one that leads to no
// directory, answers ELOOP, as a link always did.
int openTagComponent(FileHandle base, const char* name, const std::string& path, FileHandle* dir) {
  Env* e = env();
  const int rc = e->openDirectoryAt(base, name, dir);
  if (rc != ELOOP) return rc;
  FileHandle linked = kNoFile;
  if (const int err = e->openDirectoryFollowingAt(base, name, &linked)) {
    return err == ENOENT || err == ENOTDIR ? ELOOP : err;
  }
  Env::LinkVerdict verdict = Env::LinkVerdict::kRefused;
  if (e->judgeLink(path, linked, &verdict, nullptr) != 0 ||
      verdict != Env::LinkVerdict::kFollowed) {
    e->close(linked);
    return ELOOP;
  }
  *dir = linked;
  return 0;
}

// The directories a pack with back-ups works in, "System" and its
// "Offline_Tags" each opened as openTagComponent does, the back-up
// directory without following a symbolic link: "System", its "Offline_Tags" and, where there
// is one, the tag back-up directory beside it. Closed when it goes.
struct TagDirectories {
  FileHandle system = kNoFile;
  FileHandle tags = kNoFile;
  FileHandle backups = kNoFile;
  ~TagDirectories() {
    for (FileHandle h : {backups, tags, system}) {
      if (h != kNoFile) env()->close(h);
    }
  }
  // 0, or the error opening "System" or "Offline_Tags" (ENOENT: the board
  // has none), with *failed the one that failed when given; the back-up
  // directory `name` is opened when there is one, and *backupError is 0
  // or why it could not be.
  int open(const std::string& name, int* backupError, std::string* failed = nullptr) {
    Env* e = env();
    const std::string tagsPath = std::string(kTagDirectoryPath[0]) + '\\' + kTagDirectoryPath[1];
    if (const int rc =
            openTagComponent(kNoFile, kTagDirectoryPath[0], kTagDirectoryPath[0], &system)) {
      if (failed != nullptr) *failed = kTagDirectoryPath[0];
      return rc;
    }
    if (const int rc = openTagComponent(system, kTagDirectoryPath[1], tagsPath, &tags)) {
      if (failed != nullptr) *failed = tagsPath;
      return rc;
    }
    *backupError = e->openDirectoryAt(system, name, &backups);
    return 0;
  }
};

// A board without tags has no directory (nothing, or a file, under the
// name); anything else keeps tags that should have gone, and the sysop is
// told.
void sayNoTagsDeleted(int err, const std::string& shown, bool midLine) {
  if (err == ENOENT || err == ENOTDIR) return;
  if (midLine) consolePrintf("\n");
  if (err == ELOOP) {
    consolePrintf("\"%s\" is a symbolic link: no offline tags deleted\n", shown.c_str());
  } else {
    consolePrintf("Error %d opening \"%s\": no offline tags deleted\n", shownError(err),
                  shown.c_str());
  }
}

// The back-up directory's path in the system's form.
std::string backupPath(const std::string& backups) {
  return std::string(kSystemDirectoryName) + backups + "\\";
}

// A directory created in place of its sibling takes the sibling's owner
// and group where the process may set them, then its mode.
int giveDirectoryAttributes(FileHandle dir, const FileAttributes& like) {
  if (const int rc = env()->setFileOwner(dir, like.owner, like.group)) return rc;
  return env()->setFileMode(dir, like.mode & 07777);
}

}  // namespace

bool isSafeTagName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

OfflineTagDirectory::~OfflineTagDirectory() {
  if (dir_ != kNoFile) {
    waitForDeletions();
    env()->close(dir_);
  }
}

void OfflineTagDirectory::open(bool report, bool midLine) {
  std::string shown;
  FileHandle dir = kNoFile;
  for (const char* component : kTagDirectoryPath) {
    if (!shown.empty()) shown += '\\';
    shown += component;
    FileHandle next = kNoFile;
    const int err = openTagComponent(dir, component, shown, &next);
    if (dir != kNoFile) env()->close(dir);
    if (err != 0) {
      if (report) sayNoTagsDeleted(err, shown, midLine);
      return;
    }
    dir = next;
  }
  dir_ = dir;
  // A question that cannot be answered is taken as "blind": that only
  // leaves alone tags a dropped user might share with a kept one.
  bool ignore = true;
  ignoresCase_ = env()->namesIgnoreCase(dir_, &ignore) != 0 || ignore;
  list();
}

void OfflineTagDirectory::list() {
  try {
    std::vector<uint64_t> hashes;
    std::unordered_map<std::string, std::string> listed;
    int err = env()->listDirectoryAt(dir_, [this, &hashes, &listed](std::string_view name) {
      hashes.push_back(hashOf(name, ignoresCase_));
      if (ignoresCase_) {
        listed.try_emplace(ascii::upperCopy(name), name);
      }
    });
    if (err != 0) return;
    // An open-addressed table at most half full: a lookup is one cache
    // miss or two, where a search of the sorted hashes was a dozen, and a
    // pack looks up every dropped user.
    size_t places = 16;
    while (places < 2 * hashes.size()) places *= 2;
    std::vector<uint64_t> table(places, kNoHash);
    for (const uint64_t h : hashes) {
      size_t at = placeOf(h, places);
      while (table[at] != kNoHash && table[at] != h) at = (at + 1) & (places - 1);
      table[at] = h;
    }
    hashes_ = std::move(table);
    listedNames_ = std::move(listed);
    listed_ = true;
  } catch (const std::bad_alloc&) {
    hashes_.clear();
    listedNames_.clear();
    listed_ = false;
  }
}

bool OfflineTagDirectory::mayHold(std::string_view name) const {
  if (dir_ == kNoFile) return false;
  if (!listed_) return true;
  const uint64_t h = hashOf(name, ignoresCase_);
  const size_t places = hashes_.size();
  for (size_t at = placeOf(h, places);; at = (at + 1) & (places - 1)) {
    if (hashes_[at] == h) return true;
    if (hashes_[at] == kNoHash) return false;
  }
}

std::string_view OfflineTagDirectory::listedName(std::string_view name) const {
  if (listedNames_.empty()) return name;
  const auto found = listedNames_.find(ascii::upperCopy(name));
  return found == listedNames_.end() ? name : std::string_view(found->second);
}

size_t OfflineTagDirectory::placeOf(uint64_t hash, size_t places) {
  // A multiply spreads the hash over the table, whatever bits of it vary.
  return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & (places - 1);
}

void OfflineTagDirectory::deleteTag(const std::string& name) const {
  if (dir_ == kNoFile) return;
  // A user without a tag file is normal, and nothing is reported either
  // way, so nothing waits for each deletion.
  env()->deleteDetachedAt(dir_, name);
}

void OfflineTagDirectory::waitForDeletions() const { env()->awaitDetachedDeletes(); }

uint64_t OfflineTagDirectory::hashOf(std::string_view name, bool foldCase) {
  uint64_t h = 0;
  if (foldCase) {
    // Where the directory finds "John Doe" under "JOHN DOE", so does the
    // table.
    const std::string folded = ascii::upperCopy(name);
    h = std::hash<std::string_view>{}(folded);
  } else {
    h = std::hash<std::string_view>{}(name);
  }
  // kNoHash marks an empty place: a name of that hash takes the next value.
  return h == kNoHash ? h + 1 : h;
}

int OfflineTagDirectory::flush() const {
  if (dir_ == kNoFile) return 0;
  return env()->flushOpenDirectory(dir_);
}

void deleteOfflineTags(const std::vector<std::string>& names) {
  if (names.empty()) return;
  OfflineTagDirectory tags;
  tags.open(true);
  if (!tags.isOpen()) return;
  for (const std::string& name : names) {
    if (isSafeTagName(name)) tags.deleteTag(name);
  }
  tags.waitForDeletions();
  // The deletions reach the disk before the run counts them done (it then
  // removes its journal); like the deletions, the flush reports nothing.
  // It goes through the handle they were made in: a directory put in its
  // place meanwhile is not the one that counts.
  (void)tags.flush();
}

}  // namespace winnow

namespace winnow {

namespace {

// A board sets aside thousands of tags, and reads as many: where the Env
// takes calls from threads, the work is shared by a few.
constexpr size_t kTagThreads = 4;
constexpr size_t kAtLeastPerThread = 64;

// Calls step(i) for every i below `count`: on kTagThreads threads at once
// where the Env takes calls from threads and there are enough items to
// share, each taking the next item not yet taken; else in turn, in order,
// on this thread.
template <typename Step>
void forEachItem(size_t count, const Step& step) {
  if (!env()->takesCallsFromThreads() || count < 2 * kAtLeastPerThread) {
    for (size_t i = 0; i < count; ++i) step(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) step(i);
  };
  std::vector<std::thread> threads;
  try {
    while (threads.size() + 1 < kTagThreads) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads: the ones there take what is left.
  }
  work();
  for (std::thread& thread : threads) thread.join();
}

// Errors of a link that say the file system, or its rules (Linux's
// protected hard links for another user's file; no hard links at all),
// will not link this file, not that the tag cannot move: it is renamed.
bool linkRefused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK || err == EXDEV ||
         err == ENOSYS;
}

// Whether `name` in `a` and `name` in `b` are one file under two names,
// each looked at as the name itself is (a link is not followed).
bool oneFile(FileHandle a, FileHandle b, const std::string& name) {
  FileState inA;
  FileState inB;
  return env()->pathStateAt(a, name, /*followLinks=*/false, &inA) == 0 &&
         env()->pathStateAt(b, name, /*followLinks=*/false, &inB) == 0 &&
         inA.identity == inB.identity;
}

// How the first step of a tag's move went: it stays where it is; it was
// renamed into the back-up directory; or the back-up is a second name of
// it, and its old name is still to go.
enum class TagMove : uint8_t { kLeft, kRenamed, kLinked };

// A tag's move begins with a link into the back-up directory: a link
// holds the lock of one directory, where a rename between two directories
// also waits for one lock of the whole file system, so one thread's link
// goes on beside another's deletion. A back-up there already is this very file when a move stopped
// between its link and the deletion of the old name: the move is that far.
// Any other back-up is replaced, by a rename, which does so in one step;
// so is a tag the file system will not link.
TagMove beginTagMove(const TagDirectories& dirs, const std::string& name) {
  Env* e = env();
  const int rc = e->linkAt(dirs.tags, name, dirs.backups, name);
  if (rc == 0) return TagMove::kLinked;
  if (rc == EEXIST && oneFile(dirs.tags, dirs.backups, name)) return TagMove::kLinked;
  if (rc != EEXIST && !linkRefused(rc)) return TagMove::kLeft;  // gone already, or stuck
  return e->renameAt(dirs.tags, name, dirs.backups, name, /*replace=*/true) == 0 ? TagMove::kRenamed
                                                                                 : TagMove::kLeft;
}

}  // namespace

void setAsideOfflineTags(const std::vector<std::string>& names, const std::string& backups) {
  if (names.empty()) return;
  Env* e = env();
  TagDirectories dirs;
  int backupError = 0;
  std::string failed;
  if (const int rc = dirs.open(backups, &backupError, &failed); rc != 0) {
    sayNoTagsDeleted(rc, failed, /*midLine=*/false);
    return;
  }
  // Created like its sibling: its owner, group and mode. A directory found
  // already (one a run stopped in the middle of making, say) is given them
  // again before a tag goes into it.
  FileAttributes like;
  if (e->fileAttributes(dirs.tags, &like) != 0) return;
  if (backupError == 0 && giveDirectoryAttributes(dirs.backups, like) != 0) return;
  if (backupError == ENOENT) {
    if (e->createDirectoryAt(dirs.system, backups, 0700) != 0) return;
    if (e->openDirectoryAt(dirs.system, backups, &dirs.backups) != 0 ||
        giveDirectoryAttributes(dirs.backups, like) != 0) {
      // Not left half made: the next run creates it afresh.
      e->removeDirectoryAt(dirs.system, backups);
      return;
    }
    if (e->flushOpenDirectory(dirs.system) != 0) return;
  } else if (backupError != 0) {
    return;
  }
  // Every flush goes through the handle the moves were made in, so that a
  // directory put in the place of one meanwhile is never flushed in its
  // stead; like the moves, the flushes report nothing. Both directories'
  // entries reach the disk before the run counts the step done.
  if (!e->takesCallsFromThreads()) {
    // One call after the other, in order: an Env that counts or fails
    // calls sees the same ones on every run.
    for (const std::string& name : names) {
      if (isSafeTagName(name)) e->renameAt(dirs.tags, name, dirs.backups, name, /*replace=*/true);
    }
    e->flushOpenDirectory(dirs.backups);
    e->flushOpenDirectory(dirs.tags);
    return;
  }
  // Each tag's move is its link and then the deletion of its old name, on
  // a few threads: while one thread links into the back-up directory
  // another deletes from the tag directory, and each directory's lock is
  // held by one at a time (measured at 20,611 tags: 0.25 s on 2, 4 or 8
  // threads, where renames took 0.38 s on one and no less on more, and
  // all the links first, then all the deletions, 0.33 s). A crash between
  // the two steps leaves the tag under both names, which counts as moved
  // (tagIsItsBackup); a journaling file system keeps a deletion no earlier
  // than the link before it, as it keeps a rename whole.
  forEachItem(names.size(), [&](size_t i) {
    const std::string& name = names[i];
    if (!isSafeTagName(name) || beginTagMove(dirs, name) != TagMove::kLinked) return;
    const int rc = e->deleteFileAt(dirs.tags, name);
    if (rc == 0 || rc == ENOENT) return;
    // A tag that cannot lose its old name stays where it is, as one that
    // cannot be moved does: its back-up name goes again.
    e->deleteFileAt(dirs.backups, name);
  });
  e->flushOpenDirectory(dirs.backups);
  e->flushOpenDirectory(dirs.tags);
}

int tagIsItsBackup(const std::string& backups, const std::string& name, bool* same) {
  TagDirectories dirs;
  int backupError = 0;
  if (const int rc = dirs.open(backups, &backupError)) return rc;
  if (backupError != 0) return backupError;
  if (!isSafeTagName(name)) return EINVAL;
  FileState tag;
  FileState backup;
  if (const int rc = env()->pathStateAt(dirs.tags, name, /*followLinks=*/false, &tag)) return rc;
  if (const int rc = env()->pathStateAt(dirs.backups, name, /*followLinks=*/false, &backup))
    return rc;
  *same = tag.identity == backup.identity;
  return 0;
}

void deleteTagBackups(const std::vector<std::string>& names, const std::string& backups) {
  if (names.empty()) return;
  TagDirectories dirs;
  int backupError = 0;
  if (dirs.open(backups, &backupError) != 0 || backupError != 0) return;
  // As with the tags themselves, nothing waits for each deletion (each
  // may wait for the disk); all are done before the flush.
  for (const std::string& name : names) {
    if (isSafeTagName(name)) env()->deleteDetachedAt(dirs.backups, name);
  }
  env()->awaitDetachedDeletes();
  env()->flushOpenDirectory(dirs.backups);
}

namespace {

// The size and hash of the regular file at `path`, its name no symbolic
// link: the handle opened must be the file the name itself is.
int fingerprintRegular(const std::string& path, uint64_t* size, uint64_t* hash) {
  Env* e = env();
  FileState named;
  if (const int rc = e->pathState(path, /*followLinks=*/false, &named)) return rc;
  if (!named.regular) return EINVAL;
  FileHandle file = kNoFile;
  if (const int rc = e->openReadOnly(path, &file)) return rc;
  FileState opened;
  int rc = e->fileState(file, &opened);
  if (rc == 0 && !(opened.identity == named.identity)) rc = ELOOP;
  Hash64 digest;
  uint64_t total = 0;
  unsigned char piece[16384];
  while (rc == 0) {
    size_t got = 0;
    rc = e->read(file, piece, sizeof piece, &got);
    if (rc != 0 || got == 0) break;
    digest.update(piece, got);
    total += got;
  }
  e->close(file);
  if (rc != 0) return rc;
  *size = total;
  *hash = digest.digest();
  return 0;
}

}  // namespace

int fingerprintTagFiles(const std::string& backups, const std::vector<std::string>& names,
                        const std::function<bool(size_t, int, uint64_t, uint64_t)>& take) {
  if (names.empty()) return 0;
  Env* e = env();
  TagDirectories dirs;
  int backupError = 0;
  if (const int rc =
          dirs.open(backups.empty() ? std::string(kTagDirectoryPath[1]) : backups, &backupError)) {
    return rc;
  }
  if (!backups.empty() && backupError != 0) return backupError;
  const FileHandle dir = backups.empty() ? dirs.tags : dirs.backups;
  const std::string dirPath =
      backups.empty() ? std::string(kTagDirectoryName) : backupPath(backups);
  // The files are read by their paths: the path must lead to the
  // directory opened without links.
  FileState opened;
  FileState named;
  if (const int rc = e->fileState(dir, &opened)) return rc;
  if (const int rc = e->pathState(dirPath.substr(0, dirPath.size() - 1), true, &named)) return rc;
  if (!(opened.identity == named.identity)) return ELOOP;
  struct Print {
    int rc = 0;
    uint64_t size = 0;
    uint64_t hash = 0;
  };
  auto one = [&](size_t i) {
    Print p;
    const std::string& name = names[i];
    p.rc = isSafeTagName(name) && name.find('\0') == std::string::npos
               ? fingerprintRegular(dirPath + name, &p.size, &p.hash)
               : EINVAL;
    return p;
  };
  // A board keeps thousands of tags of users a pack drops, each a few
  // calls of its own: where the Env takes calls from threads, they are
  // read on a few at once, and handed on in order.
  constexpr size_t kThreads = kTagThreads;
  if (e->takesCallsFromThreads() && names.size() >= 2 * kAtLeastPerThread) {
    std::vector<Print> prints(names.size());
    std::vector<std::thread> threads;
    try {
      for (size_t t = 1; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (size_t i = t; i < names.size(); i += kThreads) prints[i] = one(i);
        });
      }
    } catch (const std::system_error&) {
      // Fewer threads: what they do not take is read below.
    }
    const size_t started = threads.size() + 1;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i % kThreads == 0 || i % kThreads >= started) prints[i] = one(i);
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < names.size(); ++i) {
      if (!take(i, prints[i].rc, prints[i].size, prints[i].hash)) break;
    }
    return 0;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const Print p = one(i);
    if (!take(i, p.rc, p.size, p.hash)) break;
  }
  return 0;
}

int fingerprintTagFile(const std::string& backups, const std::string& name, uint64_t* size,
                       uint64_t* hash) {
  int result = 0;
  const int rc =
      fingerprintTagFiles(backups, {name}, [&](size_t, int error, uint64_t s, uint64_t h) {
        result = error;
        *size = s;
        *hash = h;
        return true;
      });
  return rc != 0 ? rc : result;
}

int listOfflineTags(const std::string& backups, std::vector<std::string>* tagNames,
                    std::vector<std::string>* backupNames, std::string* failed) {
  TagDirectories dirs;
  int backupError = 0;
  *failed = kTagDirectoryName;
  if (const int rc = dirs.open(backups, &backupError); rc != 0) return rc == ENOENT ? 0 : rc;
  if (const int rc = env()->listDirectoryAt(
          dirs.tags, [tagNames](std::string_view name) { tagNames->emplace_back(name); })) {
    return rc;
  }
  *failed = backupPath(backups);
  if (backupError == ENOENT) return 0;
  if (backupError != 0) return backupError;
  return env()->listDirectoryAt(
      dirs.backups, [backupNames](std::string_view name) { backupNames->emplace_back(name); });
}

int restoreOfflineTags(const std::vector<std::string>& names, const std::string& backups,
                       std::string* failed, std::vector<std::string>* gone) {
  if (names.empty()) return 0;
  Env* e = env();
  TagDirectories dirs;
  int backupError = 0;
  *failed = kTagDirectoryName;
  // Without the tag directory there is nothing the tags could go back to
  // (nor anything set aside from it).
  auto allGone = [&] {
    if (gone != nullptr) gone->insert(gone->end(), names.begin(), names.end());
  };
  if (const int rc = dirs.open(backups, &backupError); rc != 0) {
    if (rc != ENOENT) return rc;
    allGone();
    return 0;
  }
  *failed = backupPath(backups);
  if (backupError == ENOENT) {  // removed already: every tag is back
    allGone();
    return 0;
  }
  if (backupError != 0) return backupError;
  bool unlinked = false;
  for (const std::string& name : names) {
    if (!isSafeTagName(name)) continue;
    int rc = e->renameAt(dirs.backups, name, dirs.tags, name, /*replace=*/false);
    if (rc == EEXIST && oneFile(dirs.backups, dirs.tags, name)) {
      // The tag under both names (a move stopped between its two steps):
      // it is back once the back-up name goes.
      rc = e->deleteFileAt(dirs.backups, name);
      if (rc == ENOENT) rc = 0;
      unlinked = true;
    }
    if (rc == ENOENT && gone != nullptr) gone->push_back(name);
    if (rc != 0 && rc != ENOENT) {
      *failed = backupPath(backups) + name;
      return rc;
    }
  }
  // Every flush goes through the handle the tags were moved in.
  if (unlinked) {
    if (const int rc = e->flushOpenDirectory(dirs.backups)) return rc;
  }
  *failed = kTagDirectoryName;
  if (const int rc = e->flushOpenDirectory(dirs.tags)) return rc;
  e->close(dirs.backups);
  dirs.backups = kNoFile;
  *failed = backupPath(backups);
  // One that holds files of someone else's stays, with them.
  if (const int rc = e->removeDirectoryAt(dirs.system, backups);
      rc != 0 && rc != ENOENT && rc != ENOTEMPTY && rc != EEXIST) {
    return rc;
  }
  *failed = kSystemDirectoryName;
  return e->flushOpenDirectory(dirs.system);
}

}  // namespace winnow
