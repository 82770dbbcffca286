// io_floor: the least a pack of a board could cost in input and output.
//
//   io_floor BOARD KEPT INDEX_BYTES [TAG_LIST]
//
// Does the file work of a pack of the board in directory BOARD, and nothing
// else: reads all of "Users" and every ".LMR" file of "Message_Bases";
// writes "Users.New" of KEPT compact records, "User.New.Name.Index" of
// INDEX_BYTES bytes, and a replacement of KEPT entries for every ".LMR"
// file; flushes to disk the same files a pack flushes (the new user file,
// the new index, every replacement, the two directories) and makes the same
// renames, so the board ends in the shape a pack leaves. No record is
// judged, converted or filed. KEPT and INDEX_BYTES are those of a real pack
// of the same board, so both sides write the same number of bytes.
//
// With TAG_LIST, a file of names one to a line, it also deletes those files
// of "System/Offline_Tags": the offline tags a real pack of the board
// deletes, without the attempts on names that have none.
//
// All reads and writes go through one buffer of 4 MiB. The bytes written
// are those just read, so nothing is written that was not first read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferBytes = size_t{4} << 20;
constexpr uint64_t kCompactRecordBytes = 1266;
constexpr uint64_t kEntryBytes = 4;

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

// "Users" read whole while "Users.New" grows in step with it, as a pack
// writes its kept records while it reads.
void copyUsers(uint64_t newBytes) {
  const int in = openOrFail("Users", O_RDONLY);
  const int out = openOrFail("Users.New", O_WRONLY | O_CREAT | O_TRUNC);
  struct stat st;
  if (::fstat(in, &st) != 0) fail("cannot stat", "Users");
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  uint64_t read = 0, written = 0;
  for (;;) {
    const size_t got = readSome(in, kBufferBytes, "Users");
    if (got == 0) break;
    read += got;
    // Bytes due so far: the kept share of what has been read.
    const uint64_t due = total == 0 ? newBytes : newBytes * read / total;
    const size_t now = static_cast<size_t>(std::min<uint64_t>(due - written, got));
    writeAll(out, now, "Users.New");
    written += now;
  }
  // A file that grew since the stat leaves nothing due; one that shrank
  // leaves the rest to write.
  while (written < newBytes) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(newBytes - written, kBufferBytes));
    writeAll(out, now, "Users.New");
    written += now;
  }
  ::close(in);
  flushAndClose(out, "Users.New");
}

void writeIndex(uint64_t bytes) {
  const int out = openOrFail("User.New.Name.Index", O_WRONLY | O_CREAT | O_TRUNC);
  for (uint64_t written = 0; written < bytes;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(bytes - written, kBufferBytes));
    writeAll(out, now, "User.New.Name.Index");
    written += now;
  }
  flushAndClose(out, "User.New.Name.Index");
}

// The swap: the old pair becomes the back-up pair, the new pair takes the
// board's names, and the directory is flushed.
void swapPair() {
  ::unlink("Users.Old");
  ::unlink("User.Old.Name.Index");
  renameOrFail("Users", "Users.Old");
  renameOrFail("User.Name.Index", "User.Old.Name.Index");
  renameOrFail("Users.New", "Users");
  renameOrFail("User.New.Name.Index", "User.Name.Index");
  flushDirectory(".");
}

bool isLastReadName(const char* name) {
  const size_t length = std::strlen(name);
  if (length < 4) return false;
  const char* tail = name + length - 4;
  return tail[0] == '.' && (tail[1] | 0x20) == 'l' && (tail[2] | 0x20) == 'm' &&
         (tail[3] | 0x20) == 'r';
}

std::vector<std::string> lastReadFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    if (isLastReadName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// One last-read file read whole and replaced by a file of `bytes` bytes
// through a flushed replacement and a rename.
void rewriteLastRead(const std::string& path, uint64_t bytes) {
  const int in = openOrFail(path, O_RDONLY);
  uint64_t got = 0;
  while (const size_t n = readSome(in, kBufferBytes, path)) got += n;
  ::close(in);
  const std::string temporary = path + ".floor";
  const int out = openOrFail(temporary, O_WRONLY | O_CREAT | O_TRUNC);
  for (uint64_t written = 0; written < bytes;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(bytes - written, kBufferBytes));
    writeAll(out, now, temporary);
    written += now;
  }
  flushAndClose(out, temporary);
  renameOrFail(temporary, path);
}

void rewriteLastReadFiles(uint64_t kept) {
  const std::string directory = "Message_Bases";
  bool any = false;
  for (const std::string& name : lastReadFiles(directory)) {
    rewriteLastRead(directory + "/" + name, kept * kEntryBytes);
    any = true;
  }
  if (any) flushDirectory(directory);
}

void deleteTags(const std::string& listPath) {
  std::FILE* list = std::fopen(listPath.c_str(), "r");
  if (list == nullptr) fail("cannot open", listPath);
  char line[512];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.empty()) continue;
    const std::string path = "System/Offline_Tags/" + name;
    if (::unlink(path.c_str()) != 0) fail("cannot delete", path);
  }
  std::fclose(list);
}

bool parseCount(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t kept = 0, indexBytes = 0;
  if ((argc != 4 && argc != 5) || !parseCount(argv[2], &kept) ||
      !parseCount(argv[3], &indexBytes)) {
    std::fprintf(stderr, "usage: io_floor BOARD KEPT INDEX_BYTES [TAG_LIST]\n");
    return 2;
  }
  // The list is named before the move into the board.
  char* listPath = argc == 5 ? ::realpath(argv[4], nullptr) : nullptr;
  if (argc == 5 && listPath == nullptr) fail("cannot find", argv[4]);
  if (::chdir(argv[1]) != 0) fail("cannot enter", argv[1]);
  copyUsers(kept * kCompactRecordBytes);
  if (listPath != nullptr) {
    deleteTags(listPath);
    std::free(listPath);
  }
  writeIndex(indexBytes);
  swapPair();
  rewriteLastReadFiles(kept);
  return 0;
}
