// winnow-index: looks into a name index file through the index library.
//
//   winnow-index dump FILE         every entry, "<key> <record offset>", in key order
//   winnow-index dump FILE --users USERS
//                                  the same, each entry followed by the real name
//                                  and alias of the compact record at that offset
//                                  in USERS; an offset that is not at a record
//                                  boundary or lies past the end is named, not read
//   winnow-index check FILE        the whole structure and every checksum
//   winnow-index find FILE NAME    the record offset filed under NAME's NameKey
//   winnow-index --help            this usage, on standard output
//   winnow-index --version         "winnow-index 0.10"
//
// Every file is opened for reading only, so a read-only index or user file
// can be looked at; nothing is ever written. Names and aliases are printed
// with their control bytes in caret form ("^[" for ESC), and in a UTF-8
// locale with their code page 437 letters in UTF-8; a NAME typed in a
// UTF-8 locale is converted to code page 437 (a character the code page
// lacks is a usage error).
//
// Exit codes: 0 done (sound, found); 1 the index is bad, cannot be read, or
// holds no entry for NAME, or USERS cannot be read, with the reason on
// standard error; 2 a usage error (the usage on standard error). "--help"
// or "--version" anywhere among the arguments is answered, the first of
// them, with 0 and nothing else done.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "btree/check.h"
#include "btree/bplus.h"
#include "index/name_keys.h"
#include "pack/user_record.h"
#include "platform/code_page.h"
#include "platform/console.h"
#include "platform/env.h"

namespace winnow {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitBad = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "usage: winnow-index dump FILE [--users USERS]\n"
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
      : library_(INITBPLUS()),
        index_(OPENINDEX(library_, file, kBplusReadOnly)),
        key_(INITKEY(library_)) {}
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

// The user file a dump names its records from: compact records, read one
// at a time at the offsets the index holds.
class UserFile {
 public:
  ~UserFile() {
    if (file_ != kNoFile) env()->close(file_);
  }
  // 0, or the error with *reason saying which step failed.
  int open(const char* path, const char** reason) {
    int err = env()->openReadOnly(path, &file_);
    if (err != 0) {
      *reason = "cannot open the user file";
      return err;
    }
    err = env()->fileSize(file_, &size_);
    if (err != 0) *reason = "cannot size the user file";
    return err;
  }
  // Appends to `out` what stands at `offset`: the name and alias, or why
  // the offset is not followed. 0, or the error of a failed read.
  int describe(uint32_t offset, std::string* out) {
    if (offset % kCompactUserRecordSize != 0) {
      *out += " not at a record boundary (records are 1266 bytes)";
      return 0;
    }
    if (offset + uint64_t{kCompactUserRecordSize} > size_) {
      *out += " past the end of the user file (" + std::to_string(size_ / kCompactUserRecordSize) +
              " records)";
      return 0;
    }
    size_t got = 0;
    int err = env()->readAt(file_, offset, record_.bytes, sizeof record_.bytes, &got);
    if (err == 0 && got != sizeof record_.bytes) err = EIO;  // cut while we read
    if (err != 0) return err;
    const PrintableText name(realNameOf(record_));
    const PrintableText alias(handleOf(record_));
    *out += " \"";
    out->append(name.data(), name.view().size());
    *out += "\" \"";
    out->append(alias.data(), alias.view().size());
    *out += '"';
    return 0;
  }

 private:
  FileHandle file_ = kNoFile;
  uint64_t size_ = 0;
  CompactUserRecord record_;
};

int dump(const char* file, const char* usersPath) {
  OpenIndex ix(file);
  if (!ix.ok()) return libraryFailure(ix.library(), file);
  UserFile users;
  if (usersPath != nullptr) {
    const char* reason = "";
    if (int err = users.open(usersPath, &reason)) return fail(usersPath, reason, err);
  }
  std::string out;
  int32_t r = FIRSTKEY(ix.library(), ix.key(), ix.index());
  while (r == 1) {
    char text[kBplusMaxKeyText + 1];
    uint32_t offset = 0;
    GETKEYTEXT(ix.key(), text, sizeof text);
    GETRECORDOFFSET(ix.key(), &offset);
    const size_t lineStart = out.size();
    out += text;
    out += ' ';
    out += std::to_string(offset);
    if (usersPath != nullptr) {
      if (int err = users.describe(offset, &out)) {
        consoleWrite(out.data(), lineStart);  // the lines before it are whole
        return fail(usersPath, "cannot read the user file", err);
      }
    }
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
  consolePrintf("ok: %u entries, %u pages, height %u\n", report.entries, report.pages,
                report.height);
  return kExitOk;
}

// NAME as the board keeps it: typed in a UTF-8 locale, it is converted to
// code page 437; otherwise its bytes are taken as they are. False, with the
// reason on standard error, when it cannot be converted.
bool boardName(const char* typed, std::string* name) {
  if (!environmentLocaleIsUtf8()) {
    *name = typed;
    return true;
  }
  uint32_t failed = 0;
  if (utf8ToCodePage437(typed, name, &failed)) return true;
  const std::string shown = printableForm(*name);
  if (failed == 0) {
    std::fprintf(stderr, "winnow-index: NAME is not valid UTF-8 after \"%s\"\n", shown.c_str());
  } else {
    std::fprintf(stderr,
                 "winnow-index: NAME holds U+%04X after \"%s\", a character that code page 437 "
                 "(the board's character set) does not have\n",
                 failed, shown.c_str());
  }
  return false;
}

int find(const char* file, const char* typed) {
  std::string name;
  if (!boardName(typed, &name)) return kExitUsage;
  OpenIndex ix(file);
  if (!ix.ok()) return libraryFailure(ix.library(), file);
  char key[kNameKeyLength + 1];
  formNameKey(name, key);
  SETKEY(ix.key(), key);
  int32_t r = FINDKEY(ix.library(), ix.key(), ix.index());
  if (r < 0) return libraryFailure(ix.library(), file);
  if (r == 0) {
    std::fprintf(stderr, "winnow-index: %s: no entry for \"%s\" (key %s)\n", file,
                 printableForm(name).c_str(), key);
    return kExitBad;
  }
  uint32_t offset = 0;
  GETRECORDOFFSET(ix.key(), &offset);
  consolePrintf("%u\n", offset);
  return kExitOk;
}

int run(int argc, char** argv) {
  if (answerHelpOrVersion(argc, argv, "winnow-index", kUsage)) return kExitOk;
  if (argc == 3 && std::strcmp(argv[1], "dump") == 0) return dump(argv[2], nullptr);
  if (argc == 5 && std::strcmp(argv[1], "dump") == 0 && std::strcmp(argv[3], "--users") == 0) {
    return dump(argv[2], argv[4]);
  }
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) return find(argv[2], argv[3]);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace
}  // namespace winnow

int main(int argc, char** argv) { return winnow::run(argc, argv); }
