// libFuzzer target: whole runs of Winnow over arbitrary user files.
//
// The first input byte chooses the switches (/Q, /K, /R, a days or months
// limit, an exempt level) and how the rest becomes "Users": either the
// bytes as they stand, of any size, or records built from 40-byte pieces
// (name, alias, level, flags and last call taken from the piece, so that
// usable names, duplicates and every fate occur), followed by an odd tail.
// A board is laid out in a private directory for this process ("Users", an
// index, a last-read file, offline tags) and runWinnow runs in it.
//
// Every call of the run that names a path goes through a guard that stops
// the target when the path is absolute or climbs out of the board
// directory, so a name taken from a record can never reach another file.
// After the run the target checks what every run must leave: exit code 0,
// no "Users.New" and no journal, a "Users" of whole compact records, the
// original as "Users.Old" unless /K, and a last-read file of one entry per
// kept user; or, for bytes that read as compact records (isPackedUserFile),
// a refusal with exit code 2 and the board exactly as it was.
// The run's own user file and index are recognised as packed (two records
// or more), so the same command again is refused; the large file it read
// never is, beside that index, beside the board's kind of index (every
// name at its record's offset) or beside the two mixed.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btree/bplus.h"
#include "index/name_keys.h"
#include "pack/packed_users.h"
#include "pack/user_record.h"
#include "platform/env.h"
#include "testing/env_wrapper.h"
#include "run/run_driver.h"

namespace {

using namespace winnow;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1700000000;
constexpr size_t kPieceSize = 40;

void expect(bool condition) {
  if (!condition) std::abort();
}

// A path of the system's form stays inside the board directory: relative,
// and no ".." component once backslashes are separators.
bool staysInBoard(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Forwards to the operating system's Env after checking every path; the
// console goes nowhere, the clock and the environment are fixed.
class BoardGuard : public EnvWrapper {
 public:
  int openExisting(const std::string& p, bool deny, FileHandle* f) override {
    check(p);
    return EnvWrapper::openExisting(p, deny, f);
  }
  int createOrReplace(const std::string& p, FileHandle* f) override {
    check(p);
    return EnvWrapper::createOrReplace(p, f);
  }
  int createNew(const std::string& p, FileHandle* f) override {
    check(p);
    return EnvWrapper::createNew(p, f);
  }
  int deleteFile(const std::string& p) override {
    check(p);
    return EnvWrapper::deleteFile(p);
  }
  int renameNoReplace(const std::string& from, const std::string& to) override {
    check(from);
    check(to);
    return EnvWrapper::renameNoReplace(from, to);
  }
  int renameReplace(const std::string& from, const std::string& to) override {
    check(from);
    check(to);
    return EnvWrapper::renameReplace(from, to);
  }
  int flushDirectory(const std::string& p) override {
    check(p);
    return EnvWrapper::flushDirectory(p);
  }
  int pathExists(const std::string& p, bool* exists) override {
    check(p);
    return EnvWrapper::pathExists(p, exists);
  }
  int identity(const std::string& p, FileIdentity* id) override {
    check(p);
    return EnvWrapper::identity(p, id);
  }
  int findFirst(const std::string& dir, const std::string& suffix, SearchHandle* s,
                std::string* name) override {
    check(dir);
    return EnvWrapper::findFirst(dir, suffix, s, name);
  }
  int64_t now() override { return kNow; }
  const char* const* environment() override { return kEnvironment; }
  void writeConsole(const char*, size_t) override {}

 private:
  static void check(const std::string& path) { expect(staysInBoard(path)); }
  static constexpr const char* kEnvironment[] = {"TZ=UTC0", nullptr};
};

void putLE32(uint8_t* at, uint32_t v) {
  for (int b = 0; b < 4; ++b) at[b] = static_cast<uint8_t>(v >> (8 * b));
}

// A text field from piece bytes: at most `width` bytes, letters mostly, so
// that names are usable and repeat.
void putText(uint8_t* field, size_t width, const uint8_t* from, size_t n) {
  std::memset(field, 0, width);
  for (size_t i = 0; i < n && i < width; ++i) {
    const uint8_t b = from[i];
    field[i] = b < 0xC0 ? static_cast<uint8_t>('a' + b % 6) : static_cast<uint8_t>(b & 0x7F);
  }
}

// Records built from 40-byte pieces: 0-7 name, 8-13 alias, 14 lengths,
// 15 level, 16 flags (shifted onto the protected and deleted bits), 17-18 days since the last call;
// the rest of the record is zero. A short last piece becomes the tail of the file.
std::string builtUsers(const uint8_t* data, size_t size) {
  std::string out;
  size_t at = 0;
  for (; at + kPieceSize <= size && out.size() < 64 * kUserRecordSize; at += kPieceSize) {
    const uint8_t* p = data + at;
    UserRecord r;
    std::memset(r.bytes, 0, sizeof r.bytes);
    putText(r.bytes + field::kRealName, field::kNameSize, p, 1 + p[14] % 8);
    putText(r.bytes + field::kHandle, field::kNameSize, p + 8, (p[14] >> 4) % 7);
    putText(r.bytes + field::kLocation, field::kLocationSize, p + 20, 6);
    putLE32(r.bytes + field::kSecurityLevel, p[15]);
    putLE32(r.bytes + field::kStatusFlags, static_cast<uint32_t>(p[16]) << 3);
    const uint32_t days = static_cast<uint32_t>(p[17] | (p[18] << 8));
    putLE32(r.bytes + field::kLastCallTime, static_cast<uint32_t>(kNow) - days * 86400u);
    putLE32(r.bytes + field::kUserId, static_cast<uint32_t>(at));
    out.append(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
  }
  out.append(reinterpret_cast<const char*>(data + at), size - at);
  return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  expect(static_cast<bool>(out));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The board directory of this process; the process works inside it.
const fs::path& board() {
  static const fs::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/winnow-pack-fuzz-XXXXXX";
    expect(mkdtemp(pattern.data()) != nullptr);
    fs::path path(pattern);
    expect(chdir(path.c_str()) == 0);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(board(), ec);
    });
    return path;
  }();
  return dir;
}

// Adds every name and alias of a large-layout file, the piece after its
// last whole record included, at its record's offset to the index at
// `path` (made when `make`), as the board files its users; keys the index
// holds already keep their value.
void addBoardEntries(const fs::path& path, const std::string& large, bool make) {
  BHandle lib = INITBPLUS();
  BHandle index = make ? MAKEINDEX(lib, path.c_str(), 0) : OPENINDEX(lib, path.c_str(), 0);
  BHandle key = INITKEY(lib);
  expect(lib != 0 && index != 0 && key != 0);
  for (size_t at = 0; at < large.size(); at += kUserRecordSize) {
    UserRecord r{};
    std::memcpy(r.bytes, large.data() + at, std::min(kUserRecordSize, large.size() - at));
    for (std::string_view text : {realNameOf(r), handleOf(r)}) {
      if (text.empty()) continue;
      char nameKey[kNameKeyLength + 1];
      formNameKey(text, nameKey);
      SETKEY(key, nameKey);
      SETRECORDOFFSET(key, static_cast<uint32_t>(at));
      ADDKEY(lib, key, index);
    }
  }
  DEINITKEY(lib, key);
  expect(CLOSEINDEX(lib, index) == 1);
  DEINITBPLUS(lib);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = board();
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());

  const uint8_t mode = data[0];
  const std::string users = (mode & 0x80)
                                ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                : builtUsers(data + 1, size - 1);
  const uint32_t records = static_cast<uint32_t>(users.size() / kUserRecordSize);
  writeFile(dir / "Users", users);
  writeFile(dir / "User.Name.Index", "an index written by another program");
  std::string lastRead;
  for (uint32_t i = 0; i < records + (mode & 3); ++i)
    lastRead.append(reinterpret_cast<const char*>(&i), 4);
  writeFile(dir / "Message_Bases" / "A.LMR", lastRead);
  writeFile(dir / "System" / "Offline_Tags" / "a", "tags");
  writeFile(dir / "outside", "must stay");

  std::vector<const char*> argv = {"winnow"};
  if (mode & 0x01) argv.push_back("/Q");
  if (mode & 0x02) argv.push_back("/K");
  if (mode & 0x04) argv.push_back("/R");
  if (mode & 0x08) argv.push_back((mode & 0x10) ? "/M3" : "/D200");
  if (mode & 0x20) argv.push_back("/E100");
  if (mode & 0x40) argv.push_back("/D-5");
  argv.push_back(nullptr);

  // Bytes that read as compact records are a user file a pack wrote
  // already: the run refuses them and touches nothing.
  bool judgedPacked = false;
  {
    FileHandle file = kNoFile;
    uint64_t fileSize = 0;
    expect(env()->openReadOnly((dir / "Users").string(), &file) == 0);
    expect(env()->fileSize(file, &fileSize) == 0);
    judgedPacked = isPackedUserFile(file, fileSize, (dir / "User.Name.Index").string());
    env()->close(file);
  }

  BoardGuard guard;
  int code;
  {
    ScopedEnv scoped(&guard);
    code = runWinnow(static_cast<int>(argv.size() - 1), argv.data());
  }
  if (judgedPacked) {
    expect(code == kExitUserFile);
    expect(readFile(dir / "Users") == users);
    expect(readFile(dir / "Message_Bases" / "A.LMR") == lastRead);
    expect(readFile(dir / "System" / "Offline_Tags" / "a") == "tags");
    expect(!fs::exists(dir / "Users.New") && !fs::exists(dir / "Users.Old"));
    expect(!fs::exists(dir / "Winnow.Journal") && !fs::exists(dir / "Winnow.Last"));
    expect(readFile(dir / "outside") == "must stay");
    return 0;
  }

  expect(code == kExitComplete);
  expect(!fs::exists(dir / "Users.New") && !fs::exists(dir / "User.New.Name.Index"));
  // A run that ended with 0 took its journal with it.
  expect(!fs::exists(dir / "Winnow.Journal") && !fs::exists(dir / "Winnow.Journal.new"));
  const std::string packed = readFile(dir / "Users");
  expect(packed.size() % kCompactUserRecordSize == 0);
  expect(packed.size() / kCompactUserRecordSize <= records);
  if (!(mode & 0x02)) expect(readFile(dir / "Users.Old") == users);
  const std::string renumbered = readFile(dir / "Message_Bases" / "A.LMR");
  if (records > 0) {
    expect(renumbered.size() == packed.size() / kCompactUserRecordSize * 4);
  } else {
    expect(renumbered == lastRead);
  }
  expect(readFile(dir / "outside") == "must stay");

  const fs::path index = dir / "User.Name.Index";
  expect(fileHoldsPackedRecords(dir / "Users", index) ==
         (packed.size() >= 2 * kCompactUserRecordSize));
  writeFile(dir / "Large", users);
  expect(!fileHoldsPackedRecords(dir / "Large", index));
  addBoardEntries(dir / "Board.Index", users, true);
  expect(!fileHoldsPackedRecords(dir / "Large", dir / "Board.Index"));
  fs::copy_file(index, dir / "Mixed.Index");
  addBoardEntries(dir / "Mixed.Index", users, false);
  expect(!fileHoldsPackedRecords(dir / "Large", dir / "Mixed.Index"));
  return 0;
}
