// io_primitives: what this machine's disk and file system can do at best,
// for the physical bound of a pack in bench/run-bench.
//
//   io_primitives DIR [WRITE_MIB [FILES]]
//
// Works in a directory of its own made inside DIR (on the file system of
// the boards) and removes it at the end. Each measure is taken three times
// and the median printed, one "name=value" a line:
//
//   write_mb_s      durable writes: WRITE_MIB (default 1024) MiB written
//                   from a page-aligned buffer of 4 MiB, the data flushed
//                   every 64 MiB and at the end, in MB (10^6 bytes) a second
//   read_mb_s       cached reads: the same file, in the page cache, read
//                   into the same buffer, in MB a second
//   rename_us       a rename of a small file between two directories of
//                   the same file system, on one thread, in microseconds
//   rename4_us      the same on 4 threads, the time per file
//   link_us         a link into the other directory and an unlink of the
//                   first name, on one thread, per file
//   link4_us        the same on 4 threads, per file
//   delete_ms_mb    deleting a written file (its data flushed to the disk
//                   before): the unlink and the directory's flush, in
//                   milliseconds per MB of the file (a file of WRITE_MIB/2)
//   delete_tag_us   deleting small written files (13 bytes, flushed) on
//                   32 threads, per file
//
// The small files are FILES (default 8,000) a measure, each made afresh
// and flushed before it is timed.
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

namespace {

constexpr size_t kBufferBytes = size_t{4} << 20;
constexpr uint64_t kFlushEvery = uint64_t{64} << 20;
constexpr int kRepeats = 3;

std::string root;

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "io_primitives: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  std::exit(1);
}

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

char* buffer() {
  static char* bytes = [] {
    auto* b = static_cast<char*>(std::aligned_alloc(4096, kBufferBytes));
    if (b == nullptr) fail("cannot allocate", "the buffer");
    std::memset(b, 'p', kBufferBytes);
    return b;
  }();
  return bytes;
}

int openOrFail(const std::string& name, int flags) {
  const int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open", name);
  return fd;
}

void flushDirectory(const std::string& name) {
  const int fd = openOrFail(name, O_RDONLY | O_DIRECTORY);
  if (::fsync(fd) != 0) fail("cannot flush", name);
  ::close(fd);
}

void syncAll() {
  const int fd = openOrFail(root, O_RDONLY | O_DIRECTORY);
  if (::syncfs(fd) != 0) fail("cannot flush", root);
  ::close(fd);
}

// Writes `bytes` to a new file `name`, flushing the data as it goes and at
// the end; returns the seconds it took.
double writeFlushed(const std::string& name, uint64_t bytes) {
  const double start = secondsNow();
  const int fd = openOrFail(name, O_WRONLY | O_CREAT | O_TRUNC);
  uint64_t since = 0;
  for (uint64_t done = 0; done < bytes;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(bytes - done, kBufferBytes));
    const ssize_t n = ::write(fd, buffer(), now);
    if (n <= 0) fail("cannot write", name);
    done += static_cast<uint64_t>(n);
    since += static_cast<uint64_t>(n);
    if (since >= kFlushEvery) {
      if (::fdatasync(fd) != 0) fail("cannot flush", name);
      since = 0;
    }
  }
  if (::fsync(fd) != 0) fail("cannot flush", name);
  ::close(fd);
  return secondsNow() - start;
}

double readWhole(const std::string& name) {
  const double start = secondsNow();
  const int fd = openOrFail(name, O_RDONLY);
  for (;;) {
    const ssize_t n = ::read(fd, buffer(), kBufferBytes);
    if (n < 0) fail("cannot read", name);
    if (n == 0) break;
  }
  ::close(fd);
  return secondsNow() - start;
}

template <typename Work>
void onThreads(size_t count, unsigned threads, Work work) {
  std::atomic<size_t> next{0};
  auto serve = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(serve);
  serve();
  for (std::thread& t : pool) t.join();
}

// `count` small files in a new directory `dir`, written and flushed.
std::vector<std::string> smallFiles(const std::string& dir, size_t count) {
  if (::mkdir(dir.c_str(), 0755) != 0) fail("cannot make", dir);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(std::to_string(i * 7919 % 100003) + " Tag");
    const int fd = openOrFail(dir + "/" + names.back(), O_WRONLY | O_CREAT | O_TRUNC);
    if (::write(fd, "0123456789ab\n", 13) != 13) fail("cannot write", names.back());
    ::close(fd);
  }
  syncAll();
  return names;
}

void removeDirectory(const std::string& dir) {
  if (::rmdir(dir.c_str()) != 0) fail("cannot remove", dir);
}

// The seconds per file of moving `count` small files between two
// directories on `threads` threads: renamed, or linked and unlinked.
double movePerFile(size_t count, unsigned threads, bool link) {
  const std::string from = root + "/from", to = root + "/to";
  const std::vector<std::string> names = smallFiles(from, count);
  if (::mkdir(to.c_str(), 0755) != 0) fail("cannot make", to);
  flushDirectory(root);
  const int a = openOrFail(from, O_RDONLY | O_DIRECTORY);
  const int b = openOrFail(to, O_RDONLY | O_DIRECTORY);
  std::atomic<bool> failed{false};
  const double start = secondsNow();
  onThreads(names.size(), threads, [&](size_t i) {
    const char* name = names[i].c_str();
    if (link) {
      if (::linkat(a, name, b, name, 0) != 0 || ::unlinkat(a, name, 0) != 0) failed = true;
    } else if (::renameat(a, name, b, name) != 0) {
      failed = true;
    }
  });
  const double seconds = secondsNow() - start;
  if (failed) fail("cannot move a file in", from);
  for (const std::string& name : names) {
    if (::unlinkat(b, name.c_str(), 0) != 0) fail("cannot delete", name);
  }
  ::close(a);
  ::close(b);
  removeDirectory(from);
  removeDirectory(to);
  return seconds / static_cast<double>(count);
}

double deletePerTag(size_t count) {
  const std::string dir = root + "/tags";
  const std::vector<std::string> names = smallFiles(dir, count);
  const int d = openOrFail(dir, O_RDONLY | O_DIRECTORY);
  std::atomic<bool> failed{false};
  const double start = secondsNow();
  onThreads(names.size(), 32, [&](size_t i) {
    if (::unlinkat(d, names[i].c_str(), 0) != 0) failed = true;
  });
  if (::fsync(d) != 0) fail("cannot flush", dir);
  const double seconds = secondsNow() - start;
  if (failed) fail("cannot delete a file in", dir);
  ::close(d);
  removeDirectory(dir);
  return seconds / static_cast<double>(count);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Measure>
double medianOf(Measure measure) {
  std::vector<double> v;
  for (int i = 0; i < kRepeats; ++i) v.push_back(measure());
  return median(v);
}

bool parseCount(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t writeMiB = 1024, files = 8000;
  if (argc < 2 || argc > 4 || (argc >= 3 && !parseCount(argv[2], &writeMiB)) ||
      (argc == 4 && !parseCount(argv[3], &files))) {
    std::fprintf(stderr, "usage: io_primitives DIR [WRITE_MIB [FILES]]\n");
    return 2;
  }
  root = std::string(argv[1]) + "/io-primitives";
  if (::mkdir(root.c_str(), 0755) != 0) fail("cannot make", root);
  const std::string big = root + "/big";
  const uint64_t bytes = writeMiB << 20;
  const double mb = static_cast<double>(bytes) / 1e6;

  const double write = medianOf([&] {
    ::unlink(big.c_str());
    syncAll();
    return writeFlushed(big, bytes);
  });
  readWhole(big);
  const double read = medianOf([&] { return readWhole(big); });
  ::unlink(big.c_str());
  syncAll();
  std::printf("write_mb_s=%.1f\nread_mb_s=%.1f\n", mb / write, mb / read);
  std::fflush(stdout);

  const double rename1 = medianOf([&] { return movePerFile(files, 1, false); });
  const double rename4 = medianOf([&] { return movePerFile(files, 4, false); });
  const double link1 = medianOf([&] { return movePerFile(files, 1, true); });
  const double link4 = medianOf([&] { return movePerFile(files, 4, true); });
  std::printf("rename_us=%.2f\nrename4_us=%.2f\nlink_us=%.2f\nlink4_us=%.2f\n", rename1 * 1e6,
              rename4 * 1e6, link1 * 1e6, link4 * 1e6);
  std::fflush(stdout);

  const uint64_t deleted = bytes / 2;
  const double deletion = medianOf([&] {
    writeFlushed(big, deleted);
    syncAll();
    const double start = secondsNow();
    if (::unlink(big.c_str()) != 0) fail("cannot delete", big);
    flushDirectory(root);
    return secondsNow() - start;
  });
  const double tag = medianOf([&] { return deletePerTag(files); });
  std::printf("delete_ms_mb=%.4f\ndelete_tag_us=%.2f\n",
              deletion * 1e3 / (static_cast<double>(deleted) / 1e6), tag * 1e6);
  removeDirectory(root);
  return 0;
}
