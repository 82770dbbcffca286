// io_floor: the least a pack of a board could cost: its own file work, in
// its own order, and nothing else.
//
//   io_floor BOARD KEPT INDEX_BYTES JOURNAL_BYTES TAG_LIST MODE [STRATEGY [STALE_LIST]]
//
// Works in place in directory BOARD, as a pack does, in the order of a run
// (docs/reliability.md, "The order of a run"):
//
//   1. "Users" read whole while "Users.New" of KEPT compact records grows in
//      step with it (handed to the disk every 8 MiB, as the pass does);
//      "User.New.Name.Index" of INDEX_BYTES bytes; both flushed.
//   2. Every ".LMR" file of "Message_Bases" read whole and a replacement of
//      KEPT entries written beside it ("NAME.new"), flushed; the directory
//      flushed.
//   3. The commit: "Winnow.Journal.new" of JOURNAL_BYTES bytes, flushed,
//      renamed to "Winnow.Journal", the board directory flushed.
//   4. The swap: with MODE "first" or "second" the back-up pair is deleted
//      (absent on a first pack, the previous pack's on a second one) and the
//      old pair renamed to it; with "kill" the old pair is deleted. Then the
//      new pair takes the board's names and the board directory is flushed.
//   5. With "second", the earlier pack's offline tags named in STALE_LIST
//      (one name a line) deleted from "System/Offline_Tags.Old" on threads
//      as below, the directory flushed. The offline tags named in TAG_LIST
//      (one name a line, the tags the real pack removes and only those)
//      moved from "System/Offline_Tags"
//      into "System/Offline_Tags.Old" (made when absent), or with "kill"
//      deleted, the fastest way this machine knows (STRATEGY, below); the
//      directories flushed.
//   6. Each replacement renamed over its file, the original first linked
//      as "NAME.Old" (not with "kill"); the directory flushed.
//   7. The journal renamed to "Winnow.Last", over the earlier pack's record
//      with "second" (with "kill" removed); the board directory flushed.
//
// No record is judged, converted or filed, no checksum is taken. KEPT,
// INDEX_BYTES and JOURNAL_BYTES come from a real pack of the same board, so
// both sides write the same number of bytes. The bytes written are those
// just read, through one buffer of 4 MiB.
//
// A pack without /K keeps what it replaces (steps 4 to 7). A pack that
// finds the record of an earlier one ("second") also removes that pack's
// back-ups after the swap: its pair (step 4), its offline tags (step 5),
// its last-read back-ups, each as the file's own takes its name (step 6),
// and its record (step 7).
//
// STRATEGY: "threads:N" (default threads:32) deletes on N threads that
// take the names in turn (moves are made on one thread, the fastest);
// "uring:DEPTH" (when built with liburing, for "kill" only) submits
// unlinkat requests to one io_uring, DEPTH at a time.
//
// Prints one line to standard output: the seconds spent in each step.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef WINNOW_HAVE_URING
#include <liburing.h>
#endif

namespace {

constexpr size_t kBufferBytes = size_t{4} << 20;
constexpr uint64_t kCompactRecordBytes = 1266;
constexpr uint64_t kEntryBytes = 4;
constexpr uint64_t kWriteBackBytes = uint64_t{8} << 20;
constexpr char kTagDirectory[] = "System/Offline_Tags";
constexpr char kTagBackupDirectory[] = "System/Offline_Tags.Old";
constexpr char kBases[] = "Message_Bases";

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "io_floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<char>& buffer() {
  static std::vector<char> bytes(kBufferBytes);
  return bytes;
}

int openOrFail(const std::string& name, int flags) {
  const int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open", name);
  return fd;
}

// Reads up to `length` bytes into the buffer; fewer only at the end.
size_t readSome(int fd, size_t length, const std::string& name) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, buffer().data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", name);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes `length` bytes from the buffer, which holds at least that many.
void writeAll(int fd, size_t length, const std::string& name) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, buffer().data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", name);
    done += static_cast<size_t>(n);
  }
}

void writeBytes(int fd, uint64_t bytes, const std::string& name) {
  for (uint64_t written = 0; written < bytes;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(bytes - written, kBufferBytes));
    writeAll(fd, now, name);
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

// Step 1: "Users" read whole while "Users.New" grows in step with it, as a
// pack writes its kept records while it reads; the new index; both flushed.
void writeNewPair(uint64_t newBytes, uint64_t indexBytes) {
  const int in = openOrFail("Users", O_RDONLY);
  const int out = openOrFail("Users.New", O_WRONLY | O_CREAT | O_TRUNC);
  const int index = openOrFail("User.New.Name.Index", O_WRONLY | O_CREAT | O_TRUNC);
  struct stat st;
  if (::fstat(in, &st) != 0) fail("cannot stat", "Users");
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  uint64_t read = 0, written = 0, hinted = 0;
  auto writeDue = [&](size_t now) {
    writeAll(out, now, "Users.New");
    written += now;
    if (written - hinted >= kWriteBackBytes) {
      (void)::sync_file_range(out, static_cast<off_t>(hinted), static_cast<off_t>(written - hinted),
                              SYNC_FILE_RANGE_WRITE);
      hinted = written;
    }
  };
  for (;;) {
    const size_t got = readSome(in, kBufferBytes, "Users");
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
  ::close(in);
  writeBytes(index, indexBytes, "User.New.Name.Index");
  flushAndClose(out, "Users.New");
  flushAndClose(index, "User.New.Name.Index");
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

// Step 2: every last-read file read whole and its replacement of `bytes`
// bytes written beside it and flushed; the directory flushed.
void prepareLastRead(const std::vector<std::string>& files, uint64_t bytes) {
  for (const std::string& path : files) {
    const int in = openOrFail(path, O_RDONLY);
    while (readSome(in, kBufferBytes, path) != 0) {
    }
    ::close(in);
    const std::string replacement = path + ".new";
    const int out = openOrFail(replacement, O_WRONLY | O_CREAT | O_TRUNC);
    writeBytes(out, bytes, replacement);
    flushAndClose(out, replacement);
  }
  if (!files.empty()) flushDirectory(kBases);
}

// Step 3: the journal beside its name, flushed, renamed, the directory
// flushed.
void commit(uint64_t journalBytes) {
  const int out = openOrFail("Winnow.Journal.new", O_WRONLY | O_CREAT | O_TRUNC);
  writeBytes(out, journalBytes, "Winnow.Journal.new");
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

// Step 5 on `threads` threads, each taking the next name in turn, relative
// to the open tag directory: deleted, or with `backups` (an open directory)
// moved into it.
void deleteOnThreads(int dir, const std::vector<std::string>& names, unsigned threads,
                     int backups) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < names.size();) {
      const int rc = backups < 0 ? ::unlinkat(dir, names[i].c_str(), 0)
                                 : ::renameat(dir, names[i].c_str(), backups, names[i].c_str());
      if (rc != 0) failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failed) fail("cannot delete a tag in", kTagDirectory);
}

#ifdef WINNOW_HAVE_URING
// Step 5 through one io_uring, up to `depth` deletions in flight.
void deleteThroughUring(int dir, const std::vector<std::string>& names, unsigned depth) {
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
        fail("cannot delete a tag in", kTagDirectory);
      }
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
    done += seen;
  }
  io_uring_queue_exit(&ring);
}
#endif

// How many threads or requests in flight a strategy asks for.
unsigned strategyCount(const std::string& strategy) {
  const size_t colon = strategy.find(':');
  const unsigned count = colon == std::string::npos
                             ? 32u
                             : static_cast<unsigned>(std::atoi(strategy.c_str() + colon + 1));
  if (count == 0) fail("not a strategy:", strategy);
  return count;
}

// Step 5 for a second pack: the earlier pack's tags deleted from the back-up
// directory on threads, the directory flushed.
void deleteStaleTags(const std::vector<std::string>& names, const std::string& strategy) {
  if (names.empty()) return;
  const int dir = openOrFail(kTagBackupDirectory, O_RDONLY | O_DIRECTORY);
  deleteOnThreads(dir, names, strategyCount(strategy), -1);
  flushAndClose(dir, kTagBackupDirectory);
}

void deleteTags(const std::vector<std::string>& names, const std::string& strategy, bool keep) {
  if (names.empty()) return;
  const int dir = openOrFail(kTagDirectory, O_RDONLY | O_DIRECTORY);
  int backups = -1;
  if (keep) {
    // The back-up directory beside the tag directory, made when absent.
    if (::mkdir(kTagBackupDirectory, 0755) == 0) {
      flushDirectory("System");
    } else if (errno != EEXIST) {
      fail("cannot make", kTagBackupDirectory);
    }
    backups = openOrFail(kTagBackupDirectory, O_RDONLY | O_DIRECTORY);
  }
  const std::string kind = strategy.substr(0, strategy.find(':'));
  const unsigned count = strategyCount(strategy);
  if (kind == "threads") {
    // A move waits for no disk: one thread does them fastest (0.045 s for
    // the 2,116 tags of the 100,000-user board, 0.050 s on 4 threads,
    // 0.059 s on 32), as the run does them.
    deleteOnThreads(dir, names, keep ? 1 : count, backups);
#ifdef WINNOW_HAVE_URING
  } else if (kind == "uring" && !keep) {
    deleteThroughUring(dir, names, count);
#endif
  } else {
    errno = EINVAL;
    fail("not a strategy:", strategy);
  }
  flushAndClose(dir, kTagDirectory);
  if (backups >= 0) flushAndClose(backups, kTagBackupDirectory);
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

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t kept = 0, indexBytes = 0, journalBytes = 0;
  Mode mode = Mode::kFirst;
  if (argc < 7 || argc > 9 || !parseCount(argv[2], &kept) || !parseCount(argv[3], &indexBytes) ||
      !parseCount(argv[4], &journalBytes) || !parseMode(argv[6], &mode)) {
    std::fprintf(stderr,
                 "usage: io_floor BOARD KEPT INDEX_BYTES JOURNAL_BYTES TAG_LIST "
                 "first|second|kill [threads:N|uring:DEPTH [STALE_LIST]]\n");
    return 2;
  }
  const std::vector<std::string> tags = readNames(argv[5]);
  const std::string strategy = argc >= 8 ? argv[7] : "threads:32";
  const std::vector<std::string> stale =
      argc == 9 ? readNames(argv[8]) : std::vector<std::string>();
  if (::chdir(argv[1]) != 0) fail("cannot enter", argv[1]);

  double mark = secondsNow();
  std::vector<double> steps;
  auto step = [&] {
    const double now = secondsNow();
    steps.push_back(now - mark);
    mark = now;
  };
  writeNewPair(kept * kCompactRecordBytes, indexBytes);
  step();
  const std::vector<std::string> bases = lastReadFiles();
  prepareLastRead(bases, kept * kEntryBytes);
  step();
  commit(journalBytes);
  step();
  swapPair(mode);
  step();
  const bool keep = mode != Mode::kKill;
  deleteStaleTags(stale, strategy);
  deleteTags(tags, strategy, keep);
  step();
  placeLastRead(bases, keep);
  step();
  finish(keep);
  step();
  std::printf("pair=%.3f lastread=%.3f journal=%.3f swap=%.3f tags=%.3f renames=%.3f end=%.3f\n",
              steps[0], steps[1], steps[2], steps[3], steps[4], steps[5], steps[6]);
  return 0;
}
