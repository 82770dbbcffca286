// winnow-journal: looks into a run journal ("Winnow.Journal") or the record
// of the last pack ("Winnow.Last"), which has the same format.
//
//   winnow-journal check FILE   the checksum and the consistency of the contents
//   winnow-journal dump FILE    every field, one per line; the table as
//                               "<old position> <new position>" lines
//   winnow-journal --help       this usage, on standard output
//   winnow-journal --version    "winnow-journal 0.10"
//
// Exit codes: 0 sound; 1 the journal is damaged, cannot be read, or is one a
// run would not follow (its owner, its mode, or a path it holds: judged as
// a run in the current directory with this environment judges it), with
// the reason on standard error; 2 a usage error (the usage on standard
// error). "--help" or "--version" anywhere among the arguments is answered,
// the first of them, with 0 and nothing else done. The file is only read.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/journal.h"
#include "board/journal_store.h"
#include "platform/console.h"

namespace winnow {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitBad = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "usage: winnow-journal check FILE\n"
    "       winnow-journal dump FILE\n";

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Names are the board's bytes, shown in the console's harmless form so
// that a hostile name cannot steer the terminal: a user's name (a tag) in
// the console's character set, a path with its bytes as they are.
void printName(const char* label, const std::string& name, bool userText = false) {
  std::printf("%s %s\n", label, (userText ? printableForm(name) : printableText(name)).c_str());
}

// A fingerprint: its size, and its hash (since version 3) or CRC-32.
void printFingerprint(const char* label, const FileFingerprint& f) {
  if (f.hashed) {
    std::printf("%s size %" PRIu64 " hash %016" PRIX64 "\n", label, f.size, f.hash);
  } else {
    std::printf("%s size %" PRIu64 " crc %08X\n", label, f.size, f.crc);
  }
}

void dump(const RunJournal& j) {
  std::printf("version %u\n", static_cast<unsigned>(j.version));
  std::printf("started-at %" PRId64 "\n", j.startedAt);
  std::printf("kill-backups %d\n", j.killBackups ? 1 : 0);
  std::printf("update-last-read %d\n", j.updateLastRead ? 1 : 0);
  std::printf("last-read-out-of-step %d\n", j.lastReadOutOfStep ? 1 : 0);
  std::printf("read %u kept %u deleted %u duplicates %u\n", j.readCount, j.keptCount,
              j.deletedCount, j.duplicateCount);
  printFingerprint("new-users", j.newUsers);
  printFingerprint("new-index", j.newIndex);
  std::printf("table %u\n", j.oldNewIndex.size());
  for (uint32_t k = 0; k < j.oldNewIndex.size(); ++k) std::printf("%u %d\n", k, j.oldNewIndex[k]);
  std::printf("tags %zu\n", j.tagNames.size());
  for (size_t i = 0; i < j.tagNames.size(); ++i) {
    printName("tag", j.tagNames[i], /*userText=*/true);
    if (i < j.tagPrints.size()) printFingerprint("tag-file", j.tagPrints[i]);
  }
  std::printf("last-read %zu\n", j.lastRead.size());
  for (size_t i = 0; i < j.lastRead.size(); ++i) {
    const LastReadReplacement& f = j.lastRead[i];
    printName("file", f.path);
    printName("replacement", f.temporary);
    if (!j.trustRecord) continue;
    if (!f.link.empty()) printName("link", f.link);
    std::printf("original-size %" PRIu64 "\n", f.originalSize);
    std::printf("replacement-size %" PRIu64 " crc %08X\n", f.size, f.crc);
    if (i < j.lastReadHashes.size()) {
      std::printf("original-hash %016" PRIX64 " replacement-hash %016" PRIX64 "\n",
                  j.lastReadHashes[i].original, j.lastReadHashes[i].renumbered);
    }
  }
  std::printf("skipped %zu\n", j.skippedLastRead.size());
  for (const std::string& path : j.skippedLastRead) printName("skipped", path);
  if (j.version < 2) return;
  printFingerprint("old-users", j.oldUsers);
  printFingerprint("old-index", j.oldIndex);
  std::printf("switches days %d months %d exempt %d quiet %d renumber %d\n",
              j.switches.maxInactiveDays, j.switches.maxInactiveMonths, j.switches.exemptLevel,
              j.switches.quiet ? 1 : 0, j.switches.renumberIds ? 1 : 0);
  std::printf("users device %" PRIu64 " inode %" PRIu64 " size %" PRIu64 " modified %" PRId64 "\n",
              j.usersState.identity.device, j.usersState.identity.inode, j.usersState.size,
              j.usersState.modifiedNs);
  std::printf("stale-record %d\n", j.staleRecord ? 1 : 0);
  std::printf("stale-last-read %zu\n", j.staleLastReadBackups.size());
  for (const std::string& path : j.staleLastReadBackups) printName("stale", path);
  std::printf("stale-tags %zu\n", j.staleTagBackups.size());
  for (const std::string& name : j.staleTagBackups) printName("stale-tag", name);
}

int run(int argc, char** argv) {
  if (answerHelpOrVersion(argc, argv, "winnow-journal", kUsage)) return kExitOk;
  if (argc != 3) return usage();
  const bool check = std::strcmp(argv[1], "check") == 0;
  if (!check && std::strcmp(argv[1], "dump") != 0) return usage();
  RunJournal journal;
  std::string why;
  int error = 0;
  switch (loadJournal(argv[2], &journal, &why, &error)) {
    case JournalState::kPresent:
      break;
    case JournalState::kUntrusted:
      std::fprintf(stderr, "winnow-journal: %s: cannot be trusted: %s\n",
                   printableText(argv[2]).c_str(), why.c_str());
      return kExitBad;
    case JournalState::kAbsent:
      error = ENOENT;
      [[fallthrough]];
    case JournalState::kDamaged:
      if (error != 0) {
        std::fprintf(stderr, "winnow-journal: %s: cannot be read (error %d)\n", argv[2], error);
      } else {
        std::fprintf(stderr, "winnow-journal: %s: %s\n", argv[2], why.c_str());
      }
      return kExitBad;
  }
  if (check) {
    std::printf("%s: sound journal of %u users read, %u kept\n", argv[2], journal.readCount,
                journal.keptCount);
  } else {
    dump(journal);
  }
  return kExitOk;
}

}  // namespace
}  // namespace winnow

int main(int argc, char** argv) { return winnow::run(argc, argv); }
