// The Linux implementation of Env: the only file of the system that talks
// to the operating system directly. Every call returns 0 or errno.
#include "platform/env_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace winnow {
namespace {

// Writes the whole text to a console descriptor. A console that cannot be
// written (EPIPE once its reader is gone, EIO) has nowhere to report it:
// the text is dropped and the run goes on.
void writeWholeToConsole(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The casefold attribute of a directory, where the kernel's headers are
// older than it.
#ifndef FS_CASEFOLD_FL
constexpr int kCaseFoldFlag = 0x40000000;
#else
constexpr int kCaseFoldFlag = FS_CASEFOLD_FL;
#endif

#ifndef RENAME_NOREPLACE
constexpr unsigned kRenameNoReplace = 1;
#else
constexpr unsigned kRenameNoReplace = RENAME_NOREPLACE;
#endif

bool toDescriptor(FileHandle file, int* fd) {
  if (file < 0 || file > INT_MAX) return false;
  *fd = static_cast<int>(file);
  return true;
}

bool toOffset(uint64_t offset, off_t* out) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<off_t>(offset);
  return true;
}

// Repeats one read or write step until len bytes have gone, the step makes
// no progress (the end of the file, or a write that stops short), or it
// fails other than by an interruption. *count always receives the bytes
// moved; step(done) moves bytes from offset done on and answers as read(2).
template <typename Step>
int transferAll(size_t len, size_t* count, Step step) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *count = done;
      return errno;
    }
    if (n == 0) break;  // the end of the file, or a short write shown in *count
    done += static_cast<size_t>(n);
  }
  *count = done;
  return 0;
}

int statHandle(FileHandle file, struct stat* st) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (::fstat(fd, st) != 0) return errno;
  return 0;
}

// Opens directory `dir`, hands every entry but "." and ".." to
// visit(dirFd, name) and closes it again. 0, or the error of the open or of
// a read (after the entries read before it).
template <typename Visit>
int scanStream(DIR* d, Visit visit) {
  const int dirFd = ::dirfd(d);
  int error = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      visit(dirFd, entry->d_name);
    }
  }
  ::closedir(d);
  return error;
}

template <typename Visit>
int scanDirectory(const std::string& dir, Visit visit) {
  DIR* d = ::opendir(mapPath(dir).c_str());
  if (d == nullptr) return errno;
  return scanStream(d, visit);
}

// A fresh stream of the directory open as `fd`, read from its beginning,
// with the caller's descriptor left as it was: a stream of its own has a
// position of its own. nullptr on a failure, with errno saying why.
DIR* openStreamAt(int fd) {
  const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return nullptr;
  DIR* d = ::fdopendir(readable);
  if (d == nullptr) {
    const int error = errno;
    ::close(readable);
    errno = error;
  }
  return d;
}

// One name inside a directory: not empty, not "." or "..", and without a
// separator of either form.
bool isOneComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/") == std::string::npos;
}

// The directory a handle of openDirectoryAt stands for; kNoFile is the
// current directory.
bool toDirectory(FileHandle dir, int* fd) {
  if (dir == kNoFile) {
    *fd = AT_FDCWD;
    return true;
  }
  return toDescriptor(dir, fd);
}

// Takes the "deny read and write" lock; on failure the file is closed.
int lockOrClose(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  const int error = errno;
  ::close(fd);
  return error;
}

int openLocked(const std::string& path, int flags, FileHandle* file) {
  const int fd = ::open(mapPath(path).c_str(), flags | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  if (const int error = lockOrClose(fd)) return error;
  *file = fd;
  return 0;
}

// renameat2 without replacing. The raw system call serves C libraries that
// lack the wrapper; a kernel without it answers ENOSYS.
int renameat2NoReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace) == 0) return 0;
  return errno;
#else
  (void)from;
  (void)to;
  return ENOSYS;
#endif
}

// Errors that say the file system cannot do this way, not that the rename
// itself is wrong: the next way is tried.
bool renameat2Unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

bool linkUnsupported(int error) {
  // EPERM: no hard links on this file system, or the source is a directory.
  return error == EPERM || error == EXDEV || error == EOPNOTSUPP || error == ENOTSUP ||
         error == ENOSYS || error == EMLINK || error == EINVAL;
}

int linkThenUnlink(const char* from, const char* to) {
  if (::link(from, to) != 0) return errno;
  if (::unlink(from) == 0) return 0;
  // Take the new name back so that only the old one remains.
  const int error = errno;
  ::unlink(to);
  return error;
}

int testThenRename(const char* from, const char* to) {
  struct stat st;
  if (::lstat(to, &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::rename(from, to) != 0) return errno;
  return 0;
}

}  // namespace

std::string mapPath(const std::string& path) {
  std::string mapped = path;
  std::replace(mapped.begin(), mapped.end(), '\\', '/');
  return mapped;
}

bool backslashIsSeparator() { return false; }

Env* defaultEnv() {
  static PosixEnv system;
  return &system;
}

// ---- Detached deletions -------------------------------------------------

// A queued deletion is one name relative to an open directory of
// openDirectoryAt.
class PosixEnv::DetachedDeleter {
 public:
  DetachedDeleter() = default;
  ~DetachedDeleter() { await(); }
  DetachedDeleter(const DetachedDeleter&) = delete;
  DetachedDeleter& operator=(const DetachedDeleter&) = delete;

  // Without a thread, or without memory for the copy, the deletion happens
  // at once.
  void add(int dirFd, const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!workers_.empty() || start()) {
      room_.wait(lock, [this] { return queue_.size() < kDetachedQueueLimit; });
      try {
        queue_.push_back(Deletion{dirFd, name});
        work_.notify_one();
        return;
      } catch (const std::exception&) {
      }
    }
    lock.unlock();
    (void)::unlinkat(dirFd, name.c_str(), 0);
  }

  // Lets the workers finish the queue, then joins them.
  void await() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (workers_.empty()) return;
      draining_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.clear();
    draining_ = false;
  }

 private:
  // Called with the lock held and no worker running. False when not even
  // one thread could be started.
  bool start() {
    try {
      workers_.reserve(kDetachedDeleteThreads);
      while (workers_.size() < kDetachedDeleteThreads) workers_.emplace_back([this] { serve(); });
    } catch (const std::exception&) {
      // Fewer workers than wanted (or none): the ones running will do.
    }
    return !workers_.empty();
  }

  void serve() {
    for (;;) {
      Deletion deletion;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return draining_ || !queue_.empty(); });
        if (queue_.empty()) return;
        deletion = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      (void)::unlinkat(deletion.dirFd, deletion.name.c_str(), 0);
    }
  }

  struct Deletion {
    int dirFd = -1;
    std::string name;
  };

  std::mutex mutex_;
  std::condition_variable work_;  // a path was queued, or the queue is to be drained
  std::condition_variable room_;  // a path left the queue
  std::deque<Deletion> queue_;
  std::vector<std::thread> workers_;
  bool draining_ = false;
};

PosixEnv::PosixEnv() : deleter_(std::make_unique<DetachedDeleter>()) {}

PosixEnv::PosixEnv(const PosixEnvOptions& options)
    : options_(options), deleter_(std::make_unique<DetachedDeleter>()) {}

PosixEnv::~PosixEnv() = default;

void PosixEnv::deleteDetachedAt(FileHandle dir, const std::string& name) {
  int fd;
  // A name that is not one component is refused, as deleteFileAt refuses
  // it; nobody hears of it.
  if (!toDescriptor(dir, &fd) || !isOneComponent(name)) return;
  deleter_->add(fd, name);
}

void PosixEnv::awaitDetachedDeletes() { deleter_->await(); }

// ---- Files ------------------------------------------------------------

int PosixEnv::openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) {
  const int fd = ::open(mapPath(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  if (denyReadWrite) {
    if (const int error = lockOrClose(fd)) return error;
  }
  *file = fd;
  return 0;
}

int PosixEnv::openReadOnly(const std::string& path, FileHandle* file) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(mapPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  // Reads of a regular file never wait on O_NONBLOCK; it is cleared all the
  // same so the descriptor behaves as any other.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *file = fd;
  return 0;
}

int PosixEnv::createOrReplace(const std::string& path, FileHandle* file) {
  const std::string name = mapPath(path);
  // The stale file is opened only to take its lock, never to be cut or
  // written: a hard link to another file of the board would cut that file
  // too. O_NOFOLLOW: a symbolic link is not followed to take a lock on
  // what it leads to (ELOOP); its name alone goes. O_NONBLOCK: a FIFO
  // planted under the name does not hold the run up.
  const int stale = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (stale >= 0) {
    if (const int error = lockOrClose(stale)) return error;
  } else if (errno != ENOENT && errno != ELOOP) {
    return errno;
  }
  // Held until the name is gone, so another run cannot take the file over
  // in between.
  const int removed = ::unlink(name.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  if (stale >= 0) ::close(stale);
  if (removed != 0) return removed;
  return openLocked(path, O_CREAT | O_EXCL | O_NOFOLLOW, file);
}

int PosixEnv::createNew(const std::string& path, FileHandle* file) {
  return openLocked(path, O_CREAT | O_EXCL | O_NOFOLLOW, file);
}

int PosixEnv::read(FileHandle file, void* buffer, size_t len, size_t* got) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  char* p = static_cast<char*>(buffer);
  return transferAll(len, got, [&](size_t done) { return ::read(fd, p + done, len - done); });
}

int PosixEnv::write(FileHandle file, const void* buffer, size_t len, size_t* put) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  const char* p = static_cast<const char*>(buffer);
  return transferAll(len, put, [&](size_t done) { return ::write(fd, p + done, len - done); });
}

int PosixEnv::readAt(FileHandle file, uint64_t offset, void* buffer, size_t len, size_t* got) {
  int fd;
  off_t start;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (!toOffset(offset, &start)) return EINVAL;
  char* p = static_cast<char*>(buffer);
  return transferAll(len, got, [&](size_t done) {
    return ::pread(fd, p + done, len - done, start + static_cast<off_t>(done));
  });
}

int PosixEnv::writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
                      size_t* put) {
  int fd;
  off_t start;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (!toOffset(offset, &start)) return EINVAL;
  const char* p = static_cast<const char*>(buffer);
  return transferAll(len, put, [&](size_t done) {
    return ::pwrite(fd, p + done, len - done, start + static_cast<off_t>(done));
  });
}

int PosixEnv::seek(FileHandle file, uint64_t offset) {
  int fd;
  off_t to;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (!toOffset(offset, &to)) return EINVAL;
  if (::lseek(fd, to, SEEK_SET) < 0) return errno;
  return 0;
}

int PosixEnv::fileSize(FileHandle file, uint64_t* size) {
  struct stat st;
  if (const int error = statHandle(file, &st)) return error;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int PosixEnv::setFileSize(FileHandle file, uint64_t size) {
  int fd;
  off_t length;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (!toOffset(size, &length)) return EINVAL;
  struct stat st;
  if (const int error = statHandle(file, &st)) return error;
  if (st.st_size == length) return 0;
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int PosixEnv::flush(FileHandle file) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

void PosixEnv::startWriteBack(FileHandle file, uint64_t offset, uint64_t len) {
  int fd;
  off_t start;
  off_t count;
  if (!toDescriptor(file, &fd) || !toOffset(offset, &start) || !toOffset(len, &count)) return;
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, start, count, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)start;
  (void)count;
#endif
}

int PosixEnv::close(FileHandle file) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  // On Linux the descriptor is released even when close reports an error,
  // so it is never closed twice.
  if (::close(fd) != 0) return errno;
  return 0;
}

int PosixEnv::setFileMode(FileHandle file, uint32_t mode) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777u)) != 0) return errno;
  return 0;
}

// ---- Owner and mode -------------------------------------------------------

namespace {

FileAttributes attributesOf(const struct stat& st) {
  FileAttributes a;
  a.mode = static_cast<uint32_t>(st.st_mode) & 07777u;
  a.owner = static_cast<uint32_t>(st.st_uid);
  a.group = static_cast<uint32_t>(st.st_gid);
  return a;
}

int setDescriptorOwner(int fd, uint32_t owner, uint32_t group) {
  if (owner == kUnchangedId && group == kUnchangedId) return 0;
  // (uid_t)-1 and (gid_t)-1 leave that id alone, as kUnchangedId means.
  if (::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0) return 0;
  if (errno != EPERM) return errno;
  // A process that may not give the file away may still set the group,
  // when it owns the file and the group is one of its own.
  if (owner == kUnchangedId || group == kUnchangedId) return 0;
  if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0 && errno != EPERM) {
    return errno;
  }
  return 0;
}

}  // namespace

int PosixEnv::fileAttributes(FileHandle file, FileAttributes* attributes) {
  struct stat st;
  if (const int error = statHandle(file, &st)) return error;
  *attributes = attributesOf(st);
  return 0;
}

int PosixEnv::pathAttributes(const std::string& path, FileAttributes* attributes) {
  struct stat st;
  if (::lstat(mapPath(path).c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  *attributes = attributesOf(st);
  return 0;
}

int PosixEnv::setFileOwner(FileHandle file, uint32_t owner, uint32_t group) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  return setDescriptorOwner(fd, owner, group);
}

int PosixEnv::setPathAttributes(const std::string& path, const FileAttributes& attributes) {
  // Opened for nothing but its attributes: no lock, no data. O_NONBLOCK
  // keeps a FIFO from holding the call up before it is refused.
  const int fd = ::open(mapPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(st.st_mode)) error = EINVAL;
  if (error == 0) error = setDescriptorOwner(fd, attributes.owner, attributes.group);
  if (error == 0 && ::fchmod(fd, static_cast<mode_t>(attributes.mode & 07777u)) != 0) error = errno;
  ::close(fd);
  return error;
}

// ---- Names --------------------------------------------------------------

int PosixEnv::deleteFile(const std::string& path) {
  // unlink never removes a directory: Linux answers EISDIR.
  if (::unlink(mapPath(path).c_str()) != 0) return errno;
  return 0;
}

int PosixEnv::renameNoReplace(const std::string& from, const std::string& to) {
  const std::string source = mapPath(from);
  const std::string target = mapPath(to);
  RenameWay way = options_.firstRenameWay;
  if (way == RenameWay::kRenameat2) {
    const int error = renameat2NoReplace(source.c_str(), target.c_str());
    if (!renameat2Unsupported(error)) return error;
    way = RenameWay::kLinkUnlink;
  }
  if (way == RenameWay::kLinkUnlink) {
    const int error = linkThenUnlink(source.c_str(), target.c_str());
    if (!linkUnsupported(error)) return error;
  }
  return testThenRename(source.c_str(), target.c_str());
}

int PosixEnv::renameReplace(const std::string& from, const std::string& to) {
  if (::rename(mapPath(from).c_str(), mapPath(to).c_str()) != 0) return errno;
  return 0;
}

int PosixEnv::flushDirectory(const std::string& path) {
  const int fd = ::open(mapPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

int PosixEnv::flushOpenDirectory(FileHandle dir) {
  if (dir < 0) return EBADF;
  return ::fsync(static_cast<int>(dir)) == 0 ? 0 : errno;
}

int PosixEnv::pathExists(const std::string& path, bool* exists) {
  struct stat st;
  if (::lstat(mapPath(path).c_str(), &st) == 0) {
    *exists = true;
    return 0;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    *exists = false;
    return 0;
  }
  return errno;
}

int PosixEnv::identity(const std::string& path, FileIdentity* id) {
  struct stat st;
  if (::stat(mapPath(path).c_str(), &st) != 0) return errno;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

namespace {

void stateOf(const struct stat& st, FileState* state) {
  state->identity.device = static_cast<uint64_t>(st.st_dev);
  state->identity.inode = static_cast<uint64_t>(st.st_ino);
  state->size = static_cast<uint64_t>(st.st_size);
  state->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                      static_cast<int64_t>(st.st_mtim.tv_nsec);
  state->owner = static_cast<uint32_t>(st.st_uid);
  state->mode = static_cast<uint32_t>(st.st_mode) & 07777;
  state->regular = S_ISREG(st.st_mode);
  state->link = S_ISLNK(st.st_mode);
  state->kind = static_cast<uint32_t>(st.st_mode) & S_IFMT;
}

// A name as a look at it takes it: mapped, and without a trailing
// separator, which would make lstat look through a link to a directory
// and stat refuse a name that is no directory.
std::string nameOf(const std::string& path) {
  std::string name = mapPath(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

int PosixEnv::pathState(const std::string& path, bool followLinks, FileState* state) {
  struct stat st;
  const std::string name = nameOf(path);
  if ((followLinks ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st)) != 0) {
    return errno;
  }
  stateOf(st, state);
  return 0;
}

int PosixEnv::fileState(FileHandle file, FileState* state) {
  struct stat st;
  if (const int error = statHandle(file, &st)) return error;
  stateOf(st, state);
  return 0;
}

int PosixEnv::resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(nameOf(path).c_str(), nullptr),
                                                         &std::free);
  if (real == nullptr) return errno;
  std::string name(real.get());
  // The resolved path is the operating system's own and is not mapped: a
  // backslash in it is part of a name.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return errno;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  *resolved = std::move(name);
  return 0;
}

uint32_t PosixEnv::runningUser() { return static_cast<uint32_t>(::geteuid()); }

// ---- Directory search -----------------------------------------------------

int PosixEnv::findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                        std::string* name) {
  std::vector<std::string> names;
  // A directory that cannot be opened, or read to its end, yields what it
  // showed: nothing, or the matches read before the error.
  (void)scanDirectory(dir, [&](int dirFd, const char* entry) {
    if (!ascii::endsWithIgnoringCase(entry, suffix)) return;
    // Relative to the open directory, so no path is built and a long
    // directory name costs nothing; symbolic links are followed.
    struct stat st;
    if (::fstatat(dirFd, entry, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
    names.emplace_back(entry);
  });
  return searches_.open(std::move(names), search, name);
}

int PosixEnv::findNext(SearchHandle search, std::string* name) {
  return searches_.next(search, name);
}

int PosixEnv::findClose(SearchHandle search) { return searches_.close(search); }

int PosixEnv::checkDirectory(const std::string& dir) {
  // Opening for reading is what the search does first: O_DIRECTORY turns
  // anything else into ENOTDIR, and a directory without read permission
  // fails with EACCES.
  const int fd = ::open(mapPath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// ---- Run lock, directories opened without following links, file type --

int PosixEnv::lockDirectory(const std::string& path, FileHandle* lock) {
  const int fd = ::open(mapPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (const int error = lockOrClose(fd)) return error;
  *lock = fd;
  return 0;
}

int PosixEnv::openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) {
  int baseFd;
  if (!toDirectory(base, &baseFd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  int fd = ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(baseFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    int error = errno;
    // With O_DIRECTORY a symbolic link fails as "not a directory"; the
    // caller is told that it was a link.
    struct stat st;
    if (error == ENOTDIR && ::fstatat(baseFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      error = ELOOP;
    }
    return error;
  }
  *dir = fd;
  return 0;
}

int PosixEnv::openDirectoryFollowingAt(FileHandle base, const std::string& name, FileHandle* dir) {
  int baseFd;
  if (!toDirectory(base, &baseFd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  int fd = ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(baseFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  *dir = fd;
  return 0;
}

int PosixEnv::listDirectoryAt(FileHandle dir,
                              const std::function<void(std::string_view name)>& visit) {
  int fd;
  if (!toDescriptor(dir, &fd)) return EBADF;
  DIR* d = openStreamAt(fd);
  if (d == nullptr) return errno;
  return scanStream(d, [&](int, const char* entry) { visit(entry); });
}

int PosixEnv::deleteFileAt(FileHandle dir, const std::string& name) {
  int fd;
  if (!toDescriptor(dir, &fd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  if (::unlinkat(fd, name.c_str(), 0) != 0) return errno;
  return 0;
}

int PosixEnv::renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                       const std::string& to, bool replace) {
  int fromFd;
  int toFd;
  if (!toDescriptor(fromDir, &fromFd) || !toDescriptor(toDir, &toFd)) return EBADF;
  if (!isOneComponent(from) || !isOneComponent(to)) return EINVAL;
  if (replace) {
    if (::renameat(fromFd, from.c_str(), toFd, to.c_str()) != 0) return errno;
    return 0;
  }
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, fromFd, from.c_str(), toFd, to.c_str(), kRenameNoReplace) == 0) {
    return 0;
  }
  if (!renameat2Unsupported(errno)) return errno;
#endif
  // Without renameat2 the name is taken by a hard link, which never
  // replaces, and the old name removed.
  if (::linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(fromFd, from.c_str(), 0) != 0) return errno;
  return 0;
}

int PosixEnv::linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                     const std::string& to) {
  int fromFd;
  int toFd;
  if (!toDescriptor(fromDir, &fromFd) || !toDescriptor(toDir, &toFd)) return EBADF;
  if (!isOneComponent(from) || !isOneComponent(to)) return EINVAL;
  // Without AT_SYMLINK_FOLLOW a symbolic link is linked itself.
  if (::linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0) return errno;
  return 0;
}

int PosixEnv::namesIgnoreCase(FileHandle dir, bool* ignore) {
  int fd;
  if (!toDescriptor(dir, &fd)) return EBADF;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    const int error = errno;
    // A file system without inode flags has no casefold flag either.
    if (error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) {
      *ignore = false;
      return 0;
    }
    return error;
  }
  *ignore = (flags & kCaseFoldFlag) != 0;
  return 0;
}

int PosixEnv::createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) {
  int baseFd;
  if (!toDirectory(base, &baseFd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  if (::mkdirat(baseFd, name.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return errno;
  return 0;
}

int PosixEnv::removeDirectoryAt(FileHandle base, const std::string& name) {
  int baseFd;
  if (!toDirectory(base, &baseFd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  if (::unlinkat(baseFd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
  return 0;
}

int PosixEnv::fileType(FileHandle file, FileType* type) {
  struct stat st;
  if (const int error = statHandle(file, &st)) return error;
  if (S_ISREG(st.st_mode)) {
    *type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    *type = FileType::kDirectory;
  } else {
    *type = FileType::kOther;
  }
  return 0;
}

// ---- Memory -----------------------------------------------------------

namespace {

// Blocks of this size or more are mapped from the kernel whole, so they
// start on a page. The C library puts its own header in front of a large
// block, 16 bytes past a page boundary, and the kernel's copies into and
// out of the page cache run about three times slower from such an address
// than from a page-aligned one: the read-ahead, write-behind and last-read
// buffers are all at least this large. A mapping is also given back whole
// when it is freed, and its pages are resident only once touched.
constexpr size_t kMappedBlockBytes = size_t{1} << 20;

// The mapped blocks now held, with their lengths: freeMemory must know a
// mapped block from one of the C library's, and munmap needs the length.
// Few large blocks are held at once, so a list serves.
struct MappedBlocks {
  std::mutex lock;
  std::vector<std::pair<void*, size_t>> held;
};

MappedBlocks& mappedBlocks() {
  static MappedBlocks blocks;
  return blocks;
}

void* mapZeroed(size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  MappedBlocks& blocks = mappedBlocks();
  try {
    const std::lock_guard<std::mutex> hold(blocks.lock);
    blocks.held.emplace_back(block, bytes);
  } catch (...) {  // no room to note it: the request fails, as a refused one does
    ::munmap(block, bytes);
    return nullptr;
  }
  return block;
}

// True when `block` was mapped by mapZeroed; it is then unmapped.
bool unmapIfMapped(void* block) {
  MappedBlocks& blocks = mappedBlocks();
  const std::lock_guard<std::mutex> hold(blocks.lock);
  for (auto it = blocks.held.begin(); it != blocks.held.end(); ++it) {
    if (it->first == block) {
      ::munmap(it->first, it->second);
      blocks.held.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

void* PosixEnv::allocZeroed(size_t bytes) {
  if (bytes == 0) return nullptr;
  // The machine's memory is asked once: the C library answers each query
  // with a system call, and the index asks for small blocks per user.
  static const long pages = ::sysconf(_SC_PHYS_PAGES);
  static const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 &&
      bytes / static_cast<size_t>(pageSize) >= static_cast<size_t>(pages)) {
    return nullptr;
  }
  if (bytes >= kMappedBlockBytes) return mapZeroed(bytes);
  // The Env's zero-filled memory is the C library's, handed out and taken
  // back through this pair alone; its callers hold it in RAII owners.
  return std::calloc(1, bytes);  // NOLINT(cppcoreguidelines-no-malloc): the allocator itself
}

void PosixEnv::freeMemory(void* block) {
  // Only a block that starts on a page (pages are multiples of 4 KiB) can
  // be a mapped one; the small blocks of the index, one per key object,
  // are not looked up.
  constexpr uintptr_t kPageMask = 4095;
  if (block != nullptr && (reinterpret_cast<uintptr_t>(block) & kPageMask) == 0 &&
      unmapIfMapped(block)) {
    return;
  }
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): the allocator itself
}

// ---- Time ---------------------------------------------------------------

int64_t PosixEnv::now() { return static_cast<int64_t>(std::time(nullptr)); }

// The C library decides in both cases: with "TZ" set it reads the value,
// with "TZ" unset it reads the machine's own zone (/etc/localtime). tzset
// is called every time because localtime_r need not look at "TZ" again,
// and the variable may have changed since the last call; the GNU C
// library reads a zone file again only when the variable did change.
namespace {

// tzset reads the zone afresh, with TZ unset a look at /etc/localtime on
// every call: the report converts a time per user. It is called again only
// when TZ is no longer what it was, so a process that changes TZ is
// followed and one that does not reads its zone once.
std::mutex zoneMutex;
bool zoneRead = false;
bool zoneSet = false;
std::string zoneValue;

void readZoneIfChanged() {
  const std::lock_guard<std::mutex> hold(zoneMutex);
  const char* tz = std::getenv("TZ");
  if (zoneRead && (tz != nullptr) == zoneSet && (tz == nullptr || zoneValue == tz)) return;
  ::tzset();
  zoneRead = true;
  zoneSet = tz != nullptr;
  zoneValue = tz != nullptr ? tz : "";
}

}  // namespace

bool PosixEnv::localTime(int64_t time, LocalTime* out) {
  const time_t t = static_cast<time_t>(time);
  if (static_cast<int64_t>(t) != time) return false;
  readZoneIfChanged();
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return false;
  out->year = tm.tm_year;
  out->month = tm.tm_mon;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  out->isDst = tm.tm_isdst > 0 ? 1 : 0;
  std::memset(out->zone, 0, sizeof out->zone);
  if (tm.tm_zone != nullptr) std::strncpy(out->zone, tm.tm_zone, sizeof out->zone - 1);
  return true;
}

// ---- Process environment and console ------------------------------------

const char* const* PosixEnv::environment() { return environ; }

bool PosixEnv::consoleIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool PosixEnv::errorConsoleIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool PosixEnv::consoleIsErrorConsole() {
  struct stat out, err;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

int PosixEnv::errorConsoleWidth() {
  struct winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void PosixEnv::writeErrorConsole(const char* data, size_t len) {
  writeWholeToConsole(STDERR_FILENO, data, len);
}

int64_t PosixEnv::steadyMilliseconds() {
  // The monotonic clock, which no change of the calendar clock moves.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PosixEnv::writeConsole(const char* data, size_t len) {
  writeWholeToConsole(STDOUT_FILENO, data, len);
}

// ---- Files inside a directory opened once ----------------------------------

int PosixEnv::openDirectory(const std::string& path, FileHandle* dir) {
  const int fd = ::open(nameOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  *dir = fd;
  return 0;
}

int PosixEnv::findFirstAt(FileHandle dir, const std::string& suffix, SearchHandle* search,
                          std::string* name) {
  int fd;
  if (!toDescriptor(dir, &fd)) return EBADF;
  // A fresh stream of the directory itself, so each search starts at its
  // beginning and the caller's handle is left as it was.
  DIR* d = openStreamAt(fd);
  if (d == nullptr) return errno;
  std::vector<std::string> names;
  (void)scanStream(d, [&](int dirFd, const char* entry) {
    if (!ascii::endsWithIgnoringCase(entry, suffix)) return;
    struct stat st;
    if (::fstatat(dirFd, entry, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
    names.emplace_back(entry);
  });
  return searches_.open(std::move(names), search, name);
}

int PosixEnv::openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                             FileHandle* file) {
  int dirFd;
  if (!toDescriptor(dir, &dirFd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  if (denyReadWrite) {
    if (const int error = lockOrClose(fd)) return error;
  }
  *file = fd;
  return 0;
}

int PosixEnv::createNewAt(FileHandle dir, const std::string& name, FileHandle* file) {
  int dirFd;
  if (!toDescriptor(dir, &dirFd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  const int fd =
      ::openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  if (const int error = lockOrClose(fd)) return error;
  *file = fd;
  return 0;
}

int PosixEnv::pathStateAt(FileHandle dir, const std::string& name, bool followLinks,
                          FileState* state) {
  int fd;
  if (!toDescriptor(dir, &fd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  struct stat st;
  if (::fstatat(fd, name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  stateOf(st, state);
  return 0;
}

int PosixEnv::resolvePathAt(FileHandle dir, const std::string& name, std::string* resolved,
                            FileIdentity* id) {
  int fd;
  if (!toDescriptor(dir, &fd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  // The directory's entry in /proc stands for the directory itself, not
  // for the name it was opened by; realpath resolves the rest from there.
  const std::string through = "/proc/self/fd/" + std::to_string(fd) + "/" + name;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(through.c_str(), nullptr),
                                                         &std::free);
  if (real == nullptr) return errno;
  std::string path(real.get());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  *resolved = std::move(path);
  return 0;
}

// ---- Files held for their rename ----------------------------------------
//
// Nothing on Linux keeps a name from being renamed or deleted, so a hold is
// a descriptor of the file itself (O_PATH, the link itself for a symbolic
// link), and the renames go by name in the directory, the name checked
// first to lead to the held file still.

namespace {

// 0 when `name` (mapped) is the very file `fd` holds; kStaleError when it
// names another, or the error of the look.
int nameHolds(int fd, const std::string& name) {
  struct stat held;
  struct stat named;
  if (::fstat(fd, &held) != 0) return errno;
  if (::lstat(name.c_str(), &named) != 0) return errno;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return kStaleError;
  return 0;
}

// nameHolds for `name`, one component, in the directory `dirFd`.
int nameHoldsAt(int fd, int dirFd, const std::string& name) {
  if (!isOneComponent(name)) return EINVAL;
  struct stat held;
  struct stat named;
  if (::fstat(fd, &held) != 0) return errno;
  if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return kStaleError;
  return 0;
}

// The look `fd` (an O_PATH open, or -1 with errno set) as the hold of a
// file to rename: a directory is refused, and the look closed on failure.
int holdForRename(int fd, FileHandle* file) {
  if (fd < 0) return errno;
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (error != 0) {
    ::close(fd);
    return error;
  }
  *file = fd;
  return 0;
}

}  // namespace

int PosixEnv::openForRename(const std::string& path, FileHandle* file) {
  return holdForRename(::open(mapPath(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), file);
}

int PosixEnv::renameHeld(FileHandle file, const std::string& from, const std::string& to,
                         bool replace) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  if (const int error = nameHolds(fd, mapPath(from))) return error;
  return replace ? renameReplace(from, to) : renameNoReplace(from, to);
}

int PosixEnv::deleteHeld(FileHandle file, const std::string& name) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  const std::string mapped = mapPath(name);
  int error = nameHolds(fd, mapped);
  if (error == 0 && ::unlink(mapped.c_str()) != 0) error = errno;
  ::close(fd);
  return error;
}

int PosixEnv::openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) {
  int dirFd;
  if (!toDescriptor(dir, &dirFd)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  return holdForRename(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), file);
}

int PosixEnv::renameHeldAt(FileHandle file, FileHandle dir, const std::string& from,
                           const std::string& to, bool replace) {
  int fd;
  int dirFd;
  if (!toDescriptor(file, &fd) || !toDescriptor(dir, &dirFd)) return EBADF;
  if (!isOneComponent(to)) return EINVAL;
  if (const int error = nameHoldsAt(fd, dirFd, from)) return error;
  return renameAt(dir, from, dir, to, replace);
}

int PosixEnv::deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) {
  int fd;
  if (!toDescriptor(file, &fd)) return EBADF;
  // The handle is closed whatever the result, as deleteHeld closes it.
  const int error = [&] {
    int dirFd;
    if (!toDescriptor(dir, &dirFd)) return EBADF;
    if (const int error = nameHoldsAt(fd, dirFd, name)) return error;
    return ::unlinkat(dirFd, name.c_str(), 0) != 0 ? errno : 0;
  }();
  ::close(fd);
  return error;
}

void PosixEnv::waitMilliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace winnow
