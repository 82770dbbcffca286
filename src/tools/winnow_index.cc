// winnow-index: looks into a name index file through the index library.
//
//   winnow-index dump FILE         every entry, "<key> <record offset>", in key order
//   winnow-index check FILE        the whole structure and every checksum
//   winnow-index find FILE NAME    the record offset filed under NAME's NameKey
//
// Exit codes: 0 done (sound, found); 1 the index is bad, cannot be read, or
// holds no entry for NAME, with the reason on standard error; 2 a usage
// error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "btree/check.h"
#include "btree/bplus.h"
#include "index/name_keys.h"
#include "platform/console.h"

namespace winnow {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitBad = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "usage: winnow-index dump FILE\n"
    "       winnow-index check FILE\n"
    "       winnow-index find FILE NAME\n";

int fail(const std::string& file, const std::string& reason, int error) {
  std::fprintf(stderr, "winnow-index: %s: %s (error %d)\n", file.c_str(), reason.c_str(), error);
  return kExitBad;
}

int libraryFailure(BHandle library, const std::string& file) {
  return fail(file, BPLUSLASTREASON(library), BPLUSLASTERROR(library));
}

// The library, an opened index and one key object, released in order.
class OpenIndex {
 public:
  explicit OpenIndex(const char* file)
      : library_(INITBPLUS()), index_(OPENINDEX(library_, file, 0)), key_(INITKEY(library_)) {}
  ~OpenIndex() {
    DEINITKEY(library_, key_);
    if (index_ != 0) CLOSEINDEX(library_, index_);
    DEINITBPLUS(library_);
  }
  bool ok() const { return library_ != 0 && index_ != 0 && key_ != 0; }
  BHandle library() const { return library_; }
  BHandle index() const { return index_; }
  BHandle key() const { return key_; }

 private:
  BHandle library_;
  BHandle index_;
  BHandle key_;
};

int dump(const char* file) {
  OpenIndex ix(file);
  if (!ix.ok()) return libraryFailure(ix.library(), file);
  std::string out;
  int32_t r = FIRSTKEY(ix.library(), ix.key(), ix.index());
  while (r == 1) {
    char text[kBplusMaxKeyText + 1];
    uint32_t offset = 0;
    GETKEYTEXT(ix.key(), text, sizeof text);
    GETRECORDOFFSET(ix.key(), &offset);
    out += text;
    out += ' ';
    out += std::to_string(offset);
    out += '\n';
    // Written in large pieces: one console write per line would dominate.
    if (out.size() >= 65536) {
      consoleWrite(out.data(), out.size());
      out.clear();
    }
    r = NEXTKEY(ix.library(), ix.key(), ix.index());
  }
  consoleWrite(out.data(), out.size());
  return r == 0 ? kExitOk : libraryFailure(ix.library(), file);
}

int check(const char* file) {
  btree::CheckReport report;
  btree::Status s = btree::btreeCheckPath(file, &report);
  if (!s.isOk()) return fail(file, s.reason(), s.number());
  consolePrintf("ok: %u entries, %u pages, height %u\n", report.entries, report.pages, report.height);
  return kExitOk;
}

int find(const char* file, const char* name) {
  OpenIndex ix(file);
  if (!ix.ok()) return libraryFailure(ix.library(), file);
  char key[kNameKeyLength + 1];
  formNameKey(name, key);
  SETKEY(ix.key(), key);
  int32_t r = FINDKEY(ix.library(), ix.key(), ix.index());
  if (r < 0) return libraryFailure(ix.library(), file);
  if (r == 0) {
    std::fprintf(stderr, "winnow-index: %s: no entry for \"%s\" (key %s)\n", file, name, key);
    return kExitBad;
  }
  uint32_t offset = 0;
  GETRECORDOFFSET(ix.key(), &offset);
  consolePrintf("%u\n", offset);
  return kExitOk;
}

int run(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "dump") == 0) return dump(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) return find(argv[2], argv[3]);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace
}  // namespace winnow

int main(int argc, char** argv) { return winnow::run(argc, argv); }
