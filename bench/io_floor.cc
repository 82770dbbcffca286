// io_floor: the least a pack of a board could cost: its own file work, in
// its own order, done the fastest way this machine has, and nothing else.
//
//   io_floor BOARD KEPT INDEX_BYTES JOURNAL_BYTES TAG_LIST MODE [STALE_LIST] [OPTION...]
//
// Works in place in directory BOARD, as a pack does, in the order of a run
// (docs/reliability.md, "The order of a run"):
//
//   1. "Users" read whole while "Users.New" of KEPT compact records grows in
//      step with it, its data flushed as it is written (--flush);
//      "User.New.Name.Index" of INDEX_BYTES bytes; both flushed.
//   2. Every ".LMR" file of "Message_Bases" read whole and a replacement of
//      KEPT entries written beside it ("NAME.new"), flushed, several files
//      side by side (--lastread); the directory flushed.
//   3. The commit: "Winnow.Journal.new" of JOURNAL_BYTES bytes, flushed,
//      renamed to "Winnow.Journal", the board directory flushed.
//   4. The swap: with MODE "first" or "second" the back-up pair is deleted
//      (absent on a first pack, the previous pack's on a second one) and the
//      old pair renamed to it; with "kill" the old pair is deleted. Then the
//      new pair takes the board's names and the board directory is flushed.
//   5. With "second", the earlier pack's offline tags named in STALE_LIST
//      (one name a line) deleted from "System/Offline_Tags.Old" (--deletes),
//      the directory flushed. The offline tags named in TAG_LIST (one name a
//      line, the tags the real pack removes and only those) moved from
//      "System/Offline_Tags" into "System/Offline_Tags.Old" (made when
//      absent; --moves), or with "kill" deleted (--deletes); the directories
//      flushed.
//   6. Each replacement renamed over its file, the original first linked
//      as "NAME.Old" (not with "kill"); the directory flushed.
//   7. The journal renamed to "Winnow.Last", over the earlier pack's record
//      with "second" (with "kill" removed); the board directory flushed.
//
// No record is judged, converted or filed, no checksum is taken. KEPT,
// INDEX_BYTES and JOURNAL_BYTES come from a real pack of the same board, so
// both sides write the same number of bytes. The bytes written are those
// just read, through page-aligned buffers of 4 MiB: the kernel copies into
// and out of the page cache a whole page at a time only from an aligned
// address, and a buffer 16 bytes past a page boundary makes those copies
// about three times slower.
//
// Options, each with the fastest way measured on the development machine
// as its default (docs/performance.md, "The floor's strategies"); the other
// values are there to measure them against each other:
//
//   --offset=N       the buffers start N bytes past a page boundary (0)
//   --flush=K:MIB    how "Users.New" reaches the disk while it is written:
//                    "hint" hands each MIB to the disk (sync_file_range)
//                    and flushes once at the end; "flush" flushes the data
//                    (fdatasync) every MIB; "behind" has a second thread
//                    flush every MIB while the writer goes on (behind:64)
//   --lastread=N     replacements written N files side by side (16)
//   --moves=K:N      tag moves: "rename" (one rename between the two
//                    directories) or "link" (linked into the back-up
//                    directory, then unlinked), on N threads (link:8)
//   --deletes=K:N    deletions of tags: "threads" on N threads, or
//                    "uring" through one io_uring N deep, when built with
//                    liburing (threads:32)
//
// Prints one line to standard output: the seconds spent in each step
// ("pairflush" is the final flush of the new pair, part of step 1) and the
// whole.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef WINNOW_HAVE_URING
#include <liburing.h>
#endif

namespace {

constexpr size_t kBufferBytes = size_t{4} << 20;
constexpr size_t kPageBytes = 4096;
constexpr uint64_t kCompactRecordBytes = 1266;
constexpr uint64_t kEntryBytes = 4;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr char kTagDirectory[] = "System/Offline_Tags";
constexpr char kTagBackupDirectory[] = "System/Offline_Tags.Old";
constexpr char kBases[] = "Message_Bases";

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "io_floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  std::exit(1);
}

// A strategy given as KIND:COUNT.
struct Strategy {
  std::string kind;
  unsigned count = 0;
};

Strategy parseStrategy(const std::string& text) {
  const size_t colon = text.find(':');
  Strategy s;
  s.kind = text.substr(0, colon);
  if (colon != std::string::npos) {
    s.count = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  }
  if (s.count == 0) {
    errno = EINVAL;
    fail("not a strategy:", text);
  }
  return s;
}

struct Options {
  size_t offset = 0;
  Strategy flush{"behind", 64};
  unsigned lastReadFiles = 16;
  Strategy moves{"link", 8};
  Strategy deletes{"threads", 32};
};

Options options;

// A buffer of kBufferBytes that starts options.offset bytes past a page
// boundary.
class Buffer {
 public:
  Buffer() {
    const size_t room = (kBufferBytes + options.offset + kPageBytes - 1) / kPageBytes * kPageBytes;
    base_ = static_cast<char*>(std::aligned_alloc(kPageBytes, room));
    if (base_ == nullptr) fail("cannot allocate", "a buffer");
    std::memset(base_, 'w', room);
    data_ = base_ + options.offset;
  }
  ~Buffer() { std::free(base_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* data() { return data_; }

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
};

int openOrFail(const std::string& name, int flags) {
  const int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open", name);
  return fd;
}

// Reads up to `length` bytes into the buffer; fewer only at the end.
size_t readSome(int fd, Buffer& buffer, size_t length, const std::string& name) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, buffer.data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", name);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes `length` bytes from the buffer, which holds at least that many.
void writeAll(int fd, Buffer& buffer, size_t length, const std::string& name) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, buffer.data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", name);
    done += static_cast<size_t>(n);
  }
}

void writeBytes(int fd, Buffer& buffer, uint64_t bytes, const std::string& name) {
  for (uint64_t written = 0; written < bytes;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(bytes - written, kBufferBytes));
    writeAll(fd, buffer, now, name);
    written += now;
  }
}

void flushAndClose(int fd, const std::string& name) {
  if (::fsync(fd) != 0) fail("cannot flush", name);
  if (::close(fd) != 0) fail("cannot close", name);
}

void flushDirectory(const std::string& name) {
  const int fd = openOrFail(name, O_RDONLY | O_DIRECTORY);
  flushAndClose(fd, name);
}

void renameOrFail(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename", from);
}

void deleteOrFail(const std::string& name) {
  if (::unlink(name.c_str()) != 0) fail("cannot delete", name);
}

// Deleted when present: a back-up of the previous pack.
void deleteIfThere(const std::string& name) {
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) fail("cannot delete", name);
}

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Flushes the data of one file on a thread of its own whenever asked, so
// that the writer does not wait for the disk.
class BehindFlusher {
 public:
  explicit BehindFlusher(int fd) : fd_(fd), thread_([this] { serve(); }) {}
  ~BehindFlusher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (failed_) fail("cannot flush", "Users.New");
  }
  BehindFlusher(const BehindFlusher&) = delete;
  BehindFlusher& operator=(const BehindFlusher&) = delete;
  // A flush is due; one already under way takes the new bytes with it or
  // the next one does.
  void ask() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++asked_;
    }
    wake_.notify_one();
  }

 private:
  void serve() {
    uint64_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return ending_ || asked_ != done; });
      if (asked_ == done) return;
      done = asked_;
      lock.unlock();
      if (::fdatasync(fd_) != 0) failed_ = true;
      lock.lock();
    }
  }
  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t asked_ = 0;
  bool ending_ = false;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// Step 1: "Users" read whole while "Users.New" grows in step with it, as a
// pack writes its kept records while it reads; the new index; both flushed.
// Returns the seconds of the final flush.
double writeNewPair(uint64_t newBytes, uint64_t indexBytes) {
  Buffer buffer;
  const int in = openOrFail("Users", O_RDONLY);
  const int out = openOrFail("Users.New", O_WRONLY | O_CREAT | O_TRUNC);
  const int index = openOrFail("User.New.Name.Index", O_WRONLY | O_CREAT | O_TRUNC);
  struct stat st;
  if (::fstat(in, &st) != 0) fail("cannot stat", "Users");
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  const uint64_t every = uint64_t{options.flush.count} * kMiB;
  const std::string& kind = options.flush.kind;
  if (kind != "hint" && kind != "flush" && kind != "behind") {
    errno = EINVAL;
    fail("not a strategy:", kind);
  }
  uint64_t read = 0, written = 0, handed = 0;
  {
    std::optional<BehindFlusher> behind;
    if (kind == "behind") behind.emplace(out);
    auto writeDue = [&](size_t now) {
      writeAll(out, buffer, now, "Users.New");
      written += now;
      if (written - handed < every) return;
      if (kind == "hint") {
        (void)::sync_file_range(out, static_cast<off_t>(handed),
                                static_cast<off_t>(written - handed), SYNC_FILE_RANGE_WRITE);
      } else if (kind == "flush") {
        if (::fdatasync(out) != 0) fail("cannot flush", "Users.New");
      } else {
        behind->ask();
      }
      handed = written;
    };
    for (;;) {
      const size_t got = readSome(in, buffer, kBufferBytes, "Users");
      if (got == 0) break;
      read += got;
      // Bytes due so far: the kept share of what has been read.
      const uint64_t due = total == 0 ? newBytes : newBytes * read / total;
      writeDue(static_cast<size_t>(std::min<uint64_t>(due - written, got)));
    }
    // A file that grew since the stat leaves nothing due; one that shrank
    // leaves the rest to write.
    while (written < newBytes) {
      writeDue(static_cast<size_t>(std::min<uint64_t>(newBytes - written, kBufferBytes)));
    }
    behind.reset();  // waits for the flush under way
  }
  ::close(in);
  writeBytes(index, buffer, indexBytes, "User.New.Name.Index");
  const double start = secondsNow();
  flushAndClose(out, "Users.New");
  flushAndClose(index, "User.New.Name.Index");
  return secondsNow() - start;
}

bool isLastReadName(const char* name) {
  const size_t length = std::strlen(name);
  if (length < 4) return false;
  const char* tail = name + length - 4;
  return tail[0] == '.' && (tail[1] | 0x20) == 'l' && (tail[2] | 0x20) == 'm' &&
         (tail[3] | 0x20) == 'r';
}

std::vector<std::string> lastReadFiles() {
  std::vector<std::string> names;
  DIR* d = ::opendir(kBases);
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    if (isLastReadName(entry->d_name)) names.push_back(std::string(kBases) + "/" + entry->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs work(i) for every i below `count` on `threads` threads, each taking
// the next i in turn (the calling thread is one of them).
template <typename Work>
void onThreads(size_t count, unsigned threads, Work work) {
  std::atomic<size_t> next{0};
  auto serve = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < count; ++t) pool.emplace_back(serve);
  serve();
  for (std::thread& t : pool) t.join();
}

// Step 2: every last-read file read whole and its replacement of `bytes`
// bytes written beside it and flushed, several files side by side, each
// thread with a buffer of its own; the directory flushed.
void prepareLastRead(const std::vector<std::string>& files, uint64_t bytes) {
  onThreads(files.size(), options.lastReadFiles, [&](size_t i) {
    thread_local Buffer buffer;
    const std::string& path = files[i];
    const int in = openOrFail(path, O_RDONLY);
    while (readSome(in, buffer, kBufferBytes, path) != 0) {
    }
    ::close(in);
    const std::string replacement = path + ".new";
    const int out = openOrFail(replacement, O_WRONLY | O_CREAT | O_TRUNC);
    writeBytes(out, buffer, bytes, replacement);
    flushAndClose(out, replacement);
  });
  if (!files.empty()) flushDirectory(kBases);
}

// Step 3: the journal beside its name, flushed, renamed, the directory
// flushed.
void commit(uint64_t journalBytes) {
  Buffer buffer;
  const int out = openOrFail("Winnow.Journal.new", O_WRONLY | O_CREAT | O_TRUNC);
  writeBytes(out, buffer, journalBytes, "Winnow.Journal.new");
  flushAndClose(out, "Winnow.Journal.new");
  renameOrFail("Winnow.Journal.new", "Winnow.Journal");
  flushDirectory(".");
}

enum class Mode { kFirst, kSecond, kKill };

// Step 4: the old pair makes way, the new pair takes the board's names.
void swapPair(Mode mode) {
  if (mode == Mode::kKill) {
    deleteOrFail("Users");
    deleteOrFail("User.Name.Index");
  } else {
    deleteIfThere("Users.Old");
    deleteIfThere("User.Old.Name.Index");
    renameOrFail("Users", "Users.Old");
    renameOrFail("User.Name.Index", "User.Old.Name.Index");
  }
  renameOrFail("Users.New", "Users");
  renameOrFail("User.New.Name.Index", "User.Name.Index");
  flushDirectory(".");
}

std::vector<std::string> readNames(const char* listPath) {
  std::vector<std::string> names;
  std::FILE* list = std::fopen(listPath, "r");
  if (list == nullptr) fail("cannot open", listPath);
  char line[512];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  std::fclose(list);
  return names;
}

// Step 5: the tags named deleted, relative to the open directory `dir`, the
// way options.deletes says.
void deleteNames(int dir, const std::vector<std::string>& names, const char* where) {
  const Strategy& s = options.deletes;
  if (s.kind == "threads") {
    std::atomic<bool> failed{false};
    onThreads(names.size(), s.count, [&](size_t i) {
      if (::unlinkat(dir, names[i].c_str(), 0) != 0) failed = true;
    });
    if (failed) fail("cannot delete a tag in", where);
    return;
  }
#ifdef WINNOW_HAVE_URING
  if (s.kind == "uring") {
    const unsigned depth = s.count;
    io_uring ring;
    if (const int rc = io_uring_queue_init(depth, &ring, 0); rc < 0) {
      errno = -rc;
      fail("cannot set up", "io_uring");
    }
    size_t submitted = 0, done = 0;
    while (done < names.size()) {
      while (submitted < names.size() && submitted - done < depth) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr) break;
        io_uring_prep_unlinkat(sqe, dir, names[submitted].c_str(), 0);
        ++submitted;
      }
      io_uring_submit(&ring);
      io_uring_cqe* cqe = nullptr;
      if (const int rc = io_uring_wait_cqe(&ring, &cqe); rc < 0) {
        errno = -rc;
        fail("cannot wait on", "io_uring");
      }
      unsigned head, seen = 0;
      io_uring_for_each_cqe(&ring, head, cqe) {
        if (cqe->res < 0) {
          errno = -cqe->res;
          fail("cannot delete a tag in", where);
        }
        ++seen;
      }
      io_uring_cq_advance(&ring, seen);
      done += seen;
    }
    io_uring_queue_exit(&ring);
    return;
  }
#endif
  errno = EINVAL;
  fail("not a strategy:", s.kind);
}

// Step 5 when keeping back-ups: each tag moved from `dir` into `backups`,
// the way options.moves says. A link needs the name free, so a back-up of
// the same name (an earlier pack's) is deleted first, as a rename over it
// would drop it.
void moveNames(int dir, int backups, const std::vector<std::string>& names) {
  const Strategy& s = options.moves;
  const bool link = s.kind == "link";
  if (!link && s.kind != "rename") {
    errno = EINVAL;
    fail("not a strategy:", s.kind);
  }
  std::atomic<bool> failed{false};
  onThreads(names.size(), s.count, [&](size_t i) {
    const char* name = names[i].c_str();
    if (!link) {
      if (::renameat(dir, name, backups, name) != 0) failed = true;
      return;
    }
    if (::linkat(dir, name, backups, name, 0) != 0) {
      if (errno != EEXIST || ::unlinkat(backups, name, 0) != 0 ||
          ::linkat(dir, name, backups, name, 0) != 0) {
        failed = true;
        return;
      }
    }
    if (::unlinkat(dir, name, 0) != 0) failed = true;
  });
  if (failed) fail("cannot move a tag from", kTagDirectory);
}

// Step 5 for a second pack: the earlier pack's tags deleted from the back-up
// directory, the directory flushed.
void deleteStaleTags(const std::vector<std::string>& names) {
  if (names.empty()) return;
  const int dir = openOrFail(kTagBackupDirectory, O_RDONLY | O_DIRECTORY);
  deleteNames(dir, names, kTagBackupDirectory);
  flushAndClose(dir, kTagBackupDirectory);
}

void removeTags(const std::vector<std::string>& names, bool keep) {
  if (names.empty()) return;
  const int dir = openOrFail(kTagDirectory, O_RDONLY | O_DIRECTORY);
  if (keep) {
    // The back-up directory beside the tag directory, made when absent.
    if (::mkdir(kTagBackupDirectory, 0755) == 0) {
      flushDirectory("System");
    } else if (errno != EEXIST) {
      fail("cannot make", kTagBackupDirectory);
    }
    const int backups = openOrFail(kTagBackupDirectory, O_RDONLY | O_DIRECTORY);
    moveNames(dir, backups, names);
    flushAndClose(backups, kTagBackupDirectory);
  } else {
    deleteNames(dir, names, kTagDirectory);
  }
  flushAndClose(dir, kTagDirectory);
}

// Step 6: each replacement renamed over its file; the directory flushed.
// Keeping back-ups, each file first gets its back-up name as a second
// name (an earlier back-up of that name deleted), so the rename leaves the
// original under that name alone.
void placeLastRead(const std::vector<std::string>& files, bool keep) {
  for (const std::string& path : files) {
    if (keep) {
      const std::string backup = path + ".Old";
      deleteIfThere(backup);
      if (::link(path.c_str(), backup.c_str()) != 0) fail("cannot link", path);
    }
    renameOrFail(path + ".new", path);
  }
  if (!files.empty()) flushDirectory(kBases);
}

// Step 7: the journal removed, or kept as the record of the pack; the
// directory flushed.
void finish(bool keep) {
  if (keep) {
    renameOrFail("Winnow.Journal", "Winnow.Last");
  } else {
    deleteOrFail("Winnow.Journal");
  }
  flushDirectory(".");
}

bool parseCount(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

bool parseMode(const char* text, Mode* mode) {
  const std::string m = text;
  if (m == "first")
    *mode = Mode::kFirst;
  else if (m == "second")
    *mode = Mode::kSecond;
  else if (m == "kill")
    *mode = Mode::kKill;
  else
    return false;
  return true;
}

// One --NAME=VALUE option into `options`; false when it is none of them.
bool parseOption(const std::string& arg) {
  const size_t equals = arg.find('=');
  if (arg.rfind("--", 0) != 0 || equals == std::string::npos) return false;
  const std::string name = arg.substr(2, equals - 2);
  const std::string value = arg.substr(equals + 1);
  uint64_t n = 0;
  if (name == "offset" && parseCount(value.c_str(), &n) && n < kPageBytes) {
    options.offset = static_cast<size_t>(n);
  } else if (name == "lastread" && parseCount(value.c_str(), &n) && n > 0 && n <= 256) {
    options.lastReadFiles = static_cast<unsigned>(n);
  } else if (name == "flush") {
    options.flush = parseStrategy(value);
  } else if (name == "moves") {
    options.moves = parseStrategy(value);
  } else if (name == "deletes") {
    options.deletes = parseStrategy(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t kept = 0, indexBytes = 0, journalBytes = 0;
  Mode mode = Mode::kFirst;
  bool usable = argc >= 7 && parseCount(argv[2], &kept) && parseCount(argv[3], &indexBytes) &&
                parseCount(argv[4], &journalBytes) && parseMode(argv[6], &mode);
  const char* staleList = nullptr;
  for (int i = 7; usable && i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      usable = parseOption(argv[i]);
    } else if (staleList == nullptr && i == 7) {
      staleList = argv[i];
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::fprintf(stderr,
                 "usage: io_floor BOARD KEPT INDEX_BYTES JOURNAL_BYTES TAG_LIST "
                 "first|second|kill [STALE_LIST] [--offset=N] [--flush=hint|flush|behind:MIB] "
                 "[--lastread=N] [--moves=rename|link:N] [--deletes=threads|uring:N]\n");
    return 2;
  }
  const std::vector<std::string> tags = readNames(argv[5]);
  const std::vector<std::string> stale =
      staleList != nullptr ? readNames(staleList) : std::vector<std::string>();
  if (::chdir(argv[1]) != 0) fail("cannot enter", argv[1]);

  const double start = secondsNow();
  double mark = start;
  std::vector<double> steps;
  auto step = [&] {
    const double now = secondsNow();
    steps.push_back(now - mark);
    mark = now;
  };
  const double pairFlush = writeNewPair(kept * kCompactRecordBytes, indexBytes);
  step();
  const std::vector<std::string> bases = lastReadFiles();
  prepareLastRead(bases, kept * kEntryBytes);
  step();
  commit(journalBytes);
  step();
  swapPair(mode);
  step();
  const bool keep = mode != Mode::kKill;
  deleteStaleTags(stale);
  removeTags(tags, keep);
  step();
  placeLastRead(bases, keep);
  step();
  finish(keep);
  step();
  std::printf(
      "pair=%.4f pairflush=%.4f lastread=%.4f journal=%.4f swap=%.4f tags=%.4f renames=%.4f "
      "end=%.4f total=%.4f\n",
      steps[0], pairFlush, steps[1], steps[2], steps[3], steps[4], steps[5], steps[6],
      secondsNow() - start);
  return 0;
}
