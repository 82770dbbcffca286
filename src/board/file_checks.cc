// What a name of the board directory holds (see file_checks.h).
#include "board/file_checks.h"

#include <cerrno>

#include "platform/crc32.h"
#include "platform/hash64.h"
#include "platform/scoped.h"

namespace winnow {
namespace {

constexpr size_t kFingerprintPiece = 64u << 10;

}  // namespace

// Unlike operator==, this does not compare the two `hashed` flags. A fingerprint from a version 2
// journal has `hashed` false, one from fingerprintFile has it true, and operator== would call the
// two different even for the same bytes.
bool sameContent(const FileFingerprint& found, const FileFingerprint& expected) {
  if (found.size != expected.size) return false;
  return expected.hashed ? found.hash == expected.hash : found.crc == expected.crc;
}

FileFingerprint fingerprintOf(const void* bytes, size_t length) {
  return FileFingerprint{length, crc32Update(0, bytes, length), hash64(bytes, length), true};
}

bool exists(const std::string& path, int* error) {
  bool there = false;
  const int rc = env()->pathExists(path, &there);
  if (error != nullptr) *error = rc;
  return rc != 0 || there;
}

int fingerprintFile(const std::string& path, FileFingerprint* fingerprint, FileState* state) {
  ScopedFile file;
  if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) return rc;
  if (state != nullptr) {
    // Taken from the open handle, so the state belongs to the very file whose bytes are read
    // below, even if the name is given to another file meanwhile.
    if (const int rc = env()->fileState(file.get(), state); rc != 0) return rc;
  }
  // A piece on the stack: a run must not fail for memory this late.
  unsigned char piece[kFingerprintPiece];
  uint32_t crc = 0;
  Hash64 hash;
  uint64_t size = 0;
  for (;;) {
    size_t got = 0;
    if (const int rc = env()->read(file.get(), piece, sizeof piece, &got); rc != 0) return rc;
    // A read of 0 bytes is the end of the file; a short read is simply added and the loop goes on.
    if (got == 0) break;
    crc = crc32Update(crc, piece, got);
    hash.update(piece, got);
    size += got;
  }
  *fingerprint = FileFingerprint{size, crc, hash.digest(), true};
  return 0;
}

int fileIs(const std::string& path, const FileFingerprint& expected, bool* same) {
  *same = false;
  uint64_t size = 0;
  {
    // The inner block closes this handle before fingerprintFile opens the path again.
    ScopedFile file;
    if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) {
      return rc == ENOENT ? 0 : rc;
    }
    if (const int rc = env()->fileSize(file.get(), &size); rc != 0) return rc;
  }
  // Only a file of the expected size is read whole.
  if (size != expected.size) return 0;
  FileFingerprint found;
  // sameContent compares the size once more, so a file that changed its length between the two
  // opens is not taken for the expected one.
  if (const int rc = fingerprintFile(path, &found); rc != 0) return rc;
  *same = sameContent(found, expected);
  return 0;
}

}  // namespace winnow
