// PowerCutEnv: an Env that forwards to another and remembers what a power
// cut would take back, so that a crash can be made to look like one. At
// cutPower() the bytes written to a file since its last flush are lost
// (the file gets back what it held at that flush, or when it was created),
// and the creations, renames and deletes in a directory since that
// directory's last flush are undone, newest first. A file deleted by name
// comes back as the very file it was (a second link to it is kept beside
// the board until the deletion is durable), with its identity and its
// modification time, as it would on the disk.
//
// It sits below a FaultEnv (FaultEnv(&powerCut)), whose crash hook calls
// cutPower() before the process ends. Only what a run does through the Env
// is tracked; paths are compared after turning backslashes into slashes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/env_wrapper.h"

namespace winnow::testing {

class PowerCutEnv : public EnvWrapper {
 public:
  explicit PowerCutEnv(Env* target = defaultEnv()) : EnvWrapper(target) {}

  // Puts every tracked file and directory back to what the disk would hold
  // after a power cut now.
  void cutPower();

  int createOrReplace(const std::string& path, FileHandle* file) override;
  int createNew(const std::string& path, FileHandle* file) override;
  int openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) override;
  int write(FileHandle file, const void* buffer, size_t len, size_t* put) override;
  int writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
              size_t* put) override;
  int setFileSize(FileHandle file, uint64_t size) override;
  int flush(FileHandle file) override;
  int close(FileHandle file) override;
  int deleteFile(const std::string& path) override;
  int renameNoReplace(const std::string& from, const std::string& to) override;
  int renameReplace(const std::string& from, const std::string& to) override;
  // A held file's rename or delete is one by name, as the name says. The
  // holds are closed first at a power cut, which ends every handle: on
  // Windows a hold would keep the renames from being taken back.
  int openForRename(const std::string& path, FileHandle* file) override;
  int renameHeld(FileHandle file, const std::string& from, const std::string& to,
                 bool replace) override;
  int deleteHeld(FileHandle file, const std::string& name) override;
  int flushDirectory(const std::string& path) override;
  int flushOpenDirectory(FileHandle dir) override;
  int openDirectory(const std::string& path, FileHandle* dir) override;
  int openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                     FileHandle* file) override;
  int createNewAt(FileHandle dir, const std::string& name, FileHandle* file) override;
  int openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) override;
  int deleteFileAt(FileHandle dir, const std::string& name) override;
  int renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir, const std::string& to,
               bool replace) override;

 private:
  struct DirectoryChange {
    enum Kind { kCreated, kDeleted, kRenamed } kind;
    std::string directory;
    std::string path;          // the name created or deleted; a rename's source
    std::string to;            // a rename's target
    bool replaced = false;     // the rename took the place of a file
    std::string durableBytes;  // what the deleted or replaced file held on the disk
    std::string kept;          // a second link to the deleted file, or empty
  };

  // A second link to `path` beside the board, or "" when none can be made.
  std::string keepLink(const std::string& path);

  // The changes in `directory` (a key) are on the disk.
  static std::string key(const std::string& path);
  static std::string directoryOf(const std::string& path);
  // What the file at `path` holds on the disk: its bytes at its last
  // flush when it was written since, else what it holds now.
  std::string durableBytes(const std::string& path) const;
  void changed(FileHandle file);
  void removing(const std::string& path, DirectoryChange::Kind kind);
  void renamed(const std::string& from, const std::string& to, bool replaced,
               std::string replacedBytes);
  // The flush of a directory: its changes are on the disk.
  void flushed(const std::string& directory);
  // The path of `name` in the open directory `dir`, or "" when the
  // directory is not one this Env saw opened.
  std::string inDirectory(FileHandle dir, const std::string& name) const;

  std::map<FileHandle, std::string> openPaths_;
  std::set<FileHandle> holds_;
  // Files written since their last flush: their bytes at that flush.
  std::map<std::string, std::string> unflushed_;
  std::vector<DirectoryChange> changes_;
  uint64_t keptCount_ = 0;
};

}  // namespace winnow::testing
