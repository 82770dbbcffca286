// The Linux implementation of Env, declared here so that tests can build one
// with chosen options (for example to force a fallback of the rename) and
// look at its open searches. Standard C++ only: the operating-system headers
// stay in env_posix.cc.
//
// Paths are mapped with mapPath (every backslash becomes a slash) before
// they reach the operating system; nothing else is changed, and a name too
// long for the system fails with the system's error (ENAMETOOLONG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/search_table.h"

namespace winnow {

// The system's path form to Linux's: every backslash becomes a slash.
std::string mapPath(const std::string& path);

// The ways in which renameNoReplace can be carried out, in the order it
// tries them: renameat2 with RENAME_NOREPLACE; where the file system does
// not support that, link then unlink; where that fails too, a test for the
// target followed by rename.
enum class RenameWay { kRenameat2, kLinkUnlink, kTestThenRename };

struct PosixEnvOptions {
  // The first way renameNoReplace tries. Production starts at kRenameat2;
  // tests start later to exercise the fallbacks on any file system.
  RenameWay firstRenameWay = RenameWay::kRenameat2;
};

class PosixEnv final : public Env {
 public:
  PosixEnv();
  explicit PosixEnv(const PosixEnvOptions& options);
  // Waits for detached deletions still under way.
  ~PosixEnv() override;

  int openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) override;
  int openReadOnly(const std::string& path, FileHandle* file) override;
  int createOrReplace(const std::string& path, FileHandle* file) override;
  int createNew(const std::string& path, FileHandle* file) override;
  int read(FileHandle file, void* buffer, size_t len, size_t* got) override;
  int write(FileHandle file, const void* buffer, size_t len, size_t* put) override;
  int readAt(FileHandle file, uint64_t offset, void* buffer, size_t len, size_t* got) override;
  int writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
              size_t* put) override;
  int seek(FileHandle file, uint64_t offset) override;
  int fileSize(FileHandle file, uint64_t* size) override;
  int setFileSize(FileHandle file, uint64_t size) override;
  int flush(FileHandle file) override;
  // sync_file_range(SYNC_FILE_RANGE_WRITE): the kernel queues the range's
  // dirty pages for writing and returns.
  void startWriteBack(FileHandle file, uint64_t offset, uint64_t len) override;
  int close(FileHandle file) override;
  int setFileMode(FileHandle file, uint32_t mode) override;

  int fileAttributes(FileHandle file, FileAttributes* attributes) override;
  int pathAttributes(const std::string& path, FileAttributes* attributes) override;
  // fchown; EPERM (a process that may not give files away) is not reported.
  int setFileOwner(FileHandle file, uint32_t owner, uint32_t group) override;
  // fchown as setFileOwner, then fchmod, on a descriptor opened with
  // O_NOFOLLOW.
  int setPathAttributes(const std::string& path, const FileAttributes& attributes) override;

  int deleteFile(const std::string& path) override;
  // Detached deletions go to a queue of at most kDetachedQueueLimit names
  // served by kDetachedDeleteThreads threads, started by the first one and
  // stopped by awaitDetachedDeletes. Where deleting a file waits for the
  // disk (a file system that discards freed blocks at once), several
  // deletions wait side by side, and the caller goes on meanwhile. A caller
  // that outruns the threads waits for room in the queue. Should no thread
  // start, the deletion happens at once. Thirty-two threads: on a file
  // system that discards freed blocks each deletion waits for the disk,
  // and the waits overlap; measured on such a disk (docs/performance.md),
  // 32 threads deleted 20,611 tags in 1.4 s where 4 took 2.8 s and 64 or
  // more, or an io_uring, gained nothing more.
  void awaitDetachedDeletes() override;
  static constexpr size_t kDetachedDeleteThreads = 32;
  static constexpr size_t kDetachedQueueLimit = 1024;
  int renameNoReplace(const std::string& from, const std::string& to) override;
  int renameReplace(const std::string& from, const std::string& to) override;
  // open with O_PATH | O_NOFOLLOW: a look at the file, which renameHeld and
  // deleteHeld check the name against (fstat and lstat) before they rename
  // or unlink by name.
  int openForRename(const std::string& path, FileHandle* file) override;
  int renameHeld(FileHandle file, const std::string& from, const std::string& to,
                 bool replace) override;
  int deleteHeld(FileHandle file, const std::string& name) override;
  // openat with O_PATH | O_NOFOLLOW; the rename by renameat once fstatat of
  // `from` (not following it) finds the held file.
  int openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) override;
  int renameHeldAt(FileHandle file, FileHandle dir, const std::string& from, const std::string& to,
                   bool replace) override;
  // unlinkat once fstatat of `name` (not following it) finds the held file.
  int deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) override;
  void waitMilliseconds(int milliseconds) override;
  int flushDirectory(const std::string& path) override;
  // fsync of the directory's descriptor.
  int flushOpenDirectory(FileHandle dir) override;
  int pathExists(const std::string& path, bool* exists) override;
  int identity(const std::string& path, FileIdentity* id) override;
  // lstat or stat of the name without its trailing slashes; fstat.
  int pathState(const std::string& path, bool followLinks, FileState* state) override;
  int fileState(FileHandle file, FileState* state) override;
  // realpath of the name without its trailing slashes, then stat of the
  // path it gives.
  int resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) override;
  uint32_t runningUser() override;

  // The matching names of a directory are collected when the search starts
  // and handed out sorted by byte order, so a run visits them in the same
  // order on every machine. The directory itself is closed before findFirst
  // returns; the search handle holds only the list.
  int findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                std::string* name) override;
  int findNext(SearchHandle search, std::string* name) override;
  int findClose(SearchHandle search) override;
  int checkDirectory(const std::string& dir) override;

  // flock(LOCK_EX | LOCK_NB) on the directory opened read-only.
  int lockDirectory(const std::string& path, FileHandle* lock) override;
  // openat with O_DIRECTORY | O_NOFOLLOW; a directory that cannot be read
  // is opened with O_PATH, which still serves as the base of openat and
  // unlinkat.
  int openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) override;
  int openDirectoryFollowingAt(FileHandle base, const std::string& name, FileHandle* dir) override;
  // Reads a fresh open of the directory, so a listing always starts at the
  // beginning and leaves the handle as it was.
  int listDirectoryAt(FileHandle dir,
                      const std::function<void(std::string_view name)>& visit) override;
  int deleteFileAt(FileHandle dir, const std::string& name) override;
  // Served by the queue and threads described at awaitDetachedDeletes.
  void deleteDetachedAt(FileHandle dir, const std::string& name) override;
  int renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir, const std::string& to,
               bool replace) override;
  // linkat without AT_SYMLINK_FOLLOW.
  int linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
             const std::string& to) override;
  // fstatat with AT_SYMLINK_NOFOLLOW.
  // FS_IOC_GETFLAGS and FS_CASEFOLD_FL; a file system that keeps no such
  // flags (ENOTTY, EOPNOTSUPP, EINVAL) answers false. A directory opened
  // with O_PATH (one that may not be read) cannot be asked: EBADF.
  int namesIgnoreCase(FileHandle dir, bool* ignore) override;
  int createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) override;
  int removeDirectoryAt(FileHandle base, const std::string& name) override;
  int fileType(FileHandle file, FileType* type) override;

  // open with O_DIRECTORY (links followed).
  int openDirectory(const std::string& path, FileHandle* dir) override;
  // The listing of a fresh open of the directory, as findFirst makes it.
  int findFirstAt(FileHandle dir, const std::string& suffix, SearchHandle* search,
                  std::string* name) override;
  // openat, linkat, fstatat relative to the directory's descriptor.
  int openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                     FileHandle* file) override;
  int createNewAt(FileHandle dir, const std::string& name, FileHandle* file) override;
  int pathStateAt(FileHandle dir, const std::string& name, bool followLinks,
                  FileState* state) override;
  // realpath of the name under the directory's entry in /proc/self/fd,
  // then stat of the path it gives.
  int resolvePathAt(FileHandle dir, const std::string& name, std::string* resolved,
                    FileIdentity* id) override;

  // Besides a request for 0 bytes, a request larger than the machine's
  // physical memory fails: the memory is promised to be usable, and no
  // request of the system comes near that size.
  void* allocZeroed(size_t bytes) override;
  void freeMemory(void* block) override;

  int64_t now() override;
  bool localTime(int64_t time, LocalTime* out) override;

  const char* const* environment() override;
  void writeConsole(const char* data, size_t len) override;
  // In signals.cc.
  void ignoreBrokenPipe() override;
  void ignoreFileSizeLimitSignal() override;
  void catchStopSignals() override;
  bool stopRequested() override;
  bool takesCallsFromThreads() const override { return true; }
  bool consoleIsTerminal() override;
  void setStopSignalLines(const char* first, const char* second) override;  // signals.cc
  bool errorConsoleIsTerminal() override;
  // Both name the same file (device and inode).
  bool consoleIsErrorConsole() override;
  int errorConsoleWidth() override;
  void writeErrorConsole(const char* data, size_t len) override;
  int64_t steadyMilliseconds() override;

  // The number of searches started and not yet closed.
  size_t openSearchCount() const { return searches_.openCount(); }

 private:
  class DetachedDeleter;

  PosixEnvOptions options_;
  std::unique_ptr<DetachedDeleter> deleter_;
  SearchTable searches_;
};

}  // namespace winnow
