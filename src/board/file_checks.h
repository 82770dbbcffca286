// What a name of the board directory holds, asked by its name: whether
// anything is there, the size and content hash of the file, and whether it
// is the file a fingerprint describes. These are the questions the commit, the
// gate before a pack and the undo all ask of the board's files; nothing
// here changes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace winnow {

// A file as a run left it: its size and a digest of its bytes. A journal
// is applied only to files that match it. Journals since version 3 hold
// the 64-bit hash (platform/hash64.h), which no checksum a file embeds can
// cancel; the older ones hold the CRC-32, and their fingerprints are
// judged by it (`hashed` false).
struct FileFingerprint {
  uint64_t size = 0;
  uint32_t crc = 0;
  uint64_t hash = 0;
  bool hashed = true;
  // The same size and the same digest of the kind both hold; the other
  // digest, where one side knows it, is not compared.
  bool operator==(const FileFingerprint& other) const {
    return size == other.size && hashed == other.hashed &&
           (hashed ? hash == other.hash : crc == other.crc);
  }
};

// Whether `found` (from fingerprintFile: both digests known) has the size
// and the content `expected` describes, by the digest `expected` holds.
bool sameContent(const FileFingerprint& found, const FileFingerprint& expected);

// The fingerprint of bytes in memory, both digests.
FileFingerprint fingerprintOf(const void* bytes, size_t length);

// Whether anything is under `path`. A name that cannot be looked up counts
// as present, so that a step acting on it fails with its own error; *error,
// when given, is the error of the look-up (0 when it was answered), for a
// caller that must tell the two apart.
bool exists(const std::string& path, int* error = nullptr);

// The size, the CRC-32 and the hash of a whole file (read through a
// small buffer on the stack). 0, or the error number of the
// open or read that failed.
// *state, when given, is the state of the file read, through its handle.
int fingerprintFile(const std::string& path, FileFingerprint* fingerprint,
                    FileState* state = nullptr);

// Whether the file at `path` is the one `expected` describes: its size,
// and only when that matches its content (sameContent). 0 with *same set, or the error of
// the open or read; an absent file is not the one (0, *same false).
int fileIs(const std::string& path, const FileFingerprint& expected, bool* same);

}  // namespace winnow
