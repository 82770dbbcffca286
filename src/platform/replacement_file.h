// ReplacementFile: the one way a file of the board is rewritten in place.
//
// The new contents go to a temporary file beside the target (the target's
// name followed by a suffix), which is created exclusively and never through
// a link, given the target's mode and, where the process may set them, its
// owner and group. Once written whole it is flushed, closed (the close's
// result checked) and renamed over the target, and the directory flushed
// when asked. Until the rename the target is as it was; after it, the name
// leads to the new file. Whenever a step fails, and whenever the object goes
// away before the rename, the temporary is closed and deleted, so a failure
// leaves only the target behind.
//
// Every step goes through env(), so a test Env sees and can fail each one.
// Typical use:
//
//   ReplacementFile replacement(target, ".new");
//   int error = replacement.create(attributesOfTarget);
//   if (error == 0) error = replacement.write(bytes, length);
//   if (error == 0) error = replacement.commit(/*flushDirectory=*/false);
//   if (error != 0) report(replacement.failedStep(), error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace winnow {

class ReplacementFile {
 public:
  // The step that failed, for the caller's message.
  enum class Step {
    kNone,
    kCreate,  // creating the temporary
    kOwner,   // giving it the target's owner and group
    kMode,    // giving it the target's mode
    kWrite,
    kFlush,  // flushing the temporary's data to the disk
    kClose,
    kRename,          // putting it in the target's place
    kFlushDirectory,  // after the rename: the target is replaced already
  };

  ReplacementFile(std::string target, const std::string& suffix);
  // Before the rename: closes and deletes the temporary. After it: closes
  // the file if the caller did not take it over.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary and gives it `like` (the target's attributes). A
  // leftover of that name, from a replacement that never finished, is
  // deleted and the creation tried once more: the caller holds whatever
  // guards the target, so no one else can be writing it.
  int create(const FileAttributes& like);

  // The open temporary, for callers that write it through Env themselves.
  FileHandle handle() const { return file_; }
  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }

  // Writes len bytes at the current position, all of them (a write that
  // stops short without an error is reported as ENOSPC).
  int write(const void* data, size_t len);
  // The same at `offset`.
  int writeAt(uint64_t offset, const void* data, size_t len);

  // Flushes, closes and renames the temporary over the target, then flushes
  // the target's directory when flushDirectory.
  int commit(bool flushDirectory);
  // Flushes and closes the temporary and leaves it where it is: the caller
  // renames it over the target later (renameReplace(path(), target())) or
  // deletes it. On failure the temporary is deleted as for any step.
  int prepare();
  // Flushes and renames the temporary over the target, then flushes the
  // directory when flushDirectory, and hands the still open file to the
  // caller in *file (also when only the directory flush failed; the caller
  // closes it). On an earlier failure *file is untouched.
  int commitKeepingOpen(bool flushDirectory, FileHandle* file);

  // The step of the last failure, kNone while nothing failed.
  Step failedStep() const { return failed_; }
  // Whether the target now holds the new file.
  bool renamed() const { return renamed_; }

 private:
  int fail(Step step, int error);
  void discard();
  int rename(bool flushDirectory);

  std::string target_;
  std::string path_;
  FileHandle file_ = kNoFile;
  bool created_ = false;
  bool renamed_ = false;
  bool prepared_ = false;
  Step failed_ = Step::kNone;
};

// The bits of a mode that a file written in place of another takes from
// it: the permissions, never a set-user-ID, set-group-ID or sticky bit,
// which would make the new file run or be kept with rights the old one's
// owner gave to other bytes.
constexpr uint32_t kPermissionBits = 0777;

// Gives an open file `like`'s owner and group where the process may set
// them (setFileOwner), then its permission bits (kPermissionBits of its
// mode). 0, or the first error; *failed (when given) says which of the two
// steps it was.
int giveAttributes(FileHandle file, const FileAttributes& like,
                   ReplacementFile::Step* failed = nullptr);

// The directory a path lies in, in the system's path form ("." for a bare
// name).
std::string directoryOfPath(const std::string& path);

}  // namespace winnow
