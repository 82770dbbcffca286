// An Env that forwards every call to another Env, by default the operating
// system's. A test double derives from it and overrides only the calls it
// changes; everything else behaves as on the real system. Test machinery,
// for the tests, benchmarks and fuzz targets.
#pragma once

#include "platform/env.h"

namespace winnow {

// Passes Env calls to a target Env held by pointer, so that a derived class can replace single
// calls and still reach the real ones by naming EnvWrapper:: explicitly. Arguments, out
// parameters, handles and results go through unchanged, and the pointer is the only state. Control
// runs one way: further methods the target calls on itself are its own and do not come back
// through the wrapper. A target may itself be an EnvWrapper, so wrappers can be stacked, the
// outermost seeing a call first.
class EnvWrapper : public Env {
 public:
  // The target must be non-null and outlive the wrapper: the overrides dereference it without a
  // check, and the wrapper does not own it.
  explicit EnvWrapper(Env* target = defaultEnv()) : target_(target) {}

  // The Env calls are forwarded to.
  Env* target() const { return target_; }

  // The handle in *file is the target's own value and goes back to it as it is in later calls.
  // Handles opened through the wrapper and directly through its target are therefore
  // interchangeable.
  int openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) override {
    return target_->openExisting(path, denyReadWrite, file);
  }
  int openReadOnly(const std::string& path, FileHandle* file) override {
    return target_->openReadOnly(path, file);
  }
  int createOrReplace(const std::string& path, FileHandle* file) override {
    return target_->createOrReplace(path, file);
  }
  int createNew(const std::string& path, FileHandle* file) override {
    return target_->createNew(path, file);
  }
  // One call here is one read at the target. A short count in *got is not completed by a second
  // read, so a double counts the same reads the caller made.
  int read(FileHandle file, void* buffer, size_t len, size_t* got) override {
    return target_->read(file, buffer, len, got);
  }
  int write(FileHandle file, const void* buffer, size_t len, size_t* put) override {
    return target_->write(file, buffer, len, put);
  }
  int readAt(FileHandle file, uint64_t offset, void* buffer, size_t len, size_t* got) override {
    return target_->readAt(file, offset, buffer, len, got);
  }
  int writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
              size_t* put) override {
    return target_->writeAt(file, offset, buffer, len, put);
  }
  int seek(FileHandle file, uint64_t offset) override { return target_->seek(file, offset); }
  int fileSize(FileHandle file, uint64_t* size) override { return target_->fileSize(file, size); }
  int setFileSize(FileHandle file, uint64_t size) override {
    return target_->setFileSize(file, size);
  }
  int flush(FileHandle file) override { return target_->flush(file); }
  // There is no result to pass on, so a double that overrides this can record or drop the request
  // but cannot report a failure to the caller.
  void startWriteBack(FileHandle file, uint64_t offset, uint64_t len) override {
    target_->startWriteBack(file, offset, len);
  }
  int close(FileHandle file) override { return target_->close(file); }
  int setFileMode(FileHandle file, uint32_t mode) override {
    return target_->setFileMode(file, mode);
  }

  int fileAttributes(FileHandle file, FileAttributes* attributes) override {
    return target_->fileAttributes(file, attributes);
  }
  int pathAttributes(const std::string& path, FileAttributes* attributes) override {
    return target_->pathAttributes(path, attributes);
  }
  int setFileOwner(FileHandle file, uint32_t owner, uint32_t group) override {
    return target_->setFileOwner(file, owner, group);
  }
  int setPathAttributes(const std::string& path, const FileAttributes& attributes) override {
    return target_->setPathAttributes(path, attributes);
  }

  int deleteFile(const std::string& path) override { return target_->deleteFile(path); }
  // deleteDetachedAt and awaitDetachedDeletes are deliberately not
  // forwarded: the defaults delete at once through this wrapper's
  // deleteFileAt, so a test double sees every deletion, in order, as a
  // call of its own.
  int renameNoReplace(const std::string& from, const std::string& to) override {
    return target_->renameNoReplace(from, to);
  }
  int renameReplace(const std::string& from, const std::string& to) override {
    return target_->renameReplace(from, to);
  }
  int openForRename(const std::string& path, FileHandle* file) override {
    return target_->openForRename(path, file);
  }
  // The names travel beside the handle, so a double can tell which file is renamed without a table
  // of its own.
  int renameHeld(FileHandle file, const std::string& from, const std::string& to,
                 bool replace) override {
    return target_->renameHeld(file, from, to, replace);
  }
  int deleteHeld(FileHandle file, const std::string& name) override {
    return target_->deleteHeld(file, name);
  }
  // In the calls ending in At, the directory handle and the name are passed on separately and not
  // joined into a path. A double that wants a full path has to remember what each handle stands
  // for, as FaultEnv does.
  int openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) override {
    return target_->openForRenameAt(dir, name, file);
  }
  int renameHeldAt(FileHandle file, FileHandle dir, const std::string& from, const std::string& to,
                   bool replace) override {
    return target_->renameHeldAt(file, dir, from, to, replace);
  }
  int deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) override {
    return target_->deleteHeldAt(file, dir, name);
  }
  bool replacesHeldFiles() const override { return target_->replacesHeldFiles(); }
  // A double that wants retries to run without delay overrides this, as FaultEnv does to count the
  // waits instead.
  void waitMilliseconds(int milliseconds) override { target_->waitMilliseconds(milliseconds); }
  int flushDirectory(const std::string& path) override { return target_->flushDirectory(path); }
  int flushOpenDirectory(FileHandle dir) override { return target_->flushOpenDirectory(dir); }
  int pathExists(const std::string& path, bool* exists) override {
    return target_->pathExists(path, exists);
  }
  // A judgement goes to the target whole: the looks the owner rule takes
  // are the target's own, and a test double sees one call, as a run makes
  // one.
  int judgeLink(const std::string& path, FileHandle opened, LinkVerdict* verdict,
                std::string* target) override {
    return target_->judgeLink(path, opened, verdict, target);
  }
  int identity(const std::string& path, FileIdentity* id) override {
    return target_->identity(path, id);
  }
  int pathState(const std::string& path, bool followLinks, FileState* state) override {
    return target_->pathState(path, followLinks, state);
  }
  int fileState(FileHandle file, FileState* state) override {
    return target_->fileState(file, state);
  }
  int resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) override {
    return target_->resolvePath(path, resolved, id);
  }
  uint32_t runningUser() override { return target_->runningUser(); }

  // The search handle comes from the target and goes back to it in findNext and findClose. The
  // wrapper does not track open searches, so it closes none when it is destroyed.
  int findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                std::string* name) override {
    return target_->findFirst(dir, suffix, search, name);
  }
  int findNext(SearchHandle search, std::string* name) override {
    return target_->findNext(search, name);
  }
  int findClose(SearchHandle search) override { return target_->findClose(search); }
  int checkDirectory(const std::string& dir) override { return target_->checkDirectory(dir); }

  int lockDirectory(const std::string& path, FileHandle* lock) override {
    return target_->lockDirectory(path, lock);
  }
  int openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) override {
    return target_->openDirectoryAt(base, name, dir);
  }
  int openDirectoryFollowingAt(FileHandle base, const std::string& name, FileHandle* dir) override {
    return target_->openDirectoryFollowingAt(base, name, dir);
  }
  // The visitor is handed to the target by reference and called from there. If it calls the
  // wrapper in turn, a double sees those calls arrive before this one has returned.
  int listDirectoryAt(FileHandle dir,
                      const std::function<void(std::string_view name)>& visit) override {
    return target_->listDirectoryAt(dir, visit);
  }
  int deleteFileAt(FileHandle dir, const std::string& name) override {
    return target_->deleteFileAt(dir, name);
  }
  int renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir, const std::string& to,
               bool replace) override {
    return target_->renameAt(fromDir, from, toDir, to, replace);
  }
  int linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
             const std::string& to) override {
    return target_->linkAt(fromDir, from, toDir, to);
  }
  int namesIgnoreCase(FileHandle dir, bool* ignore) override {
    return target_->namesIgnoreCase(dir, ignore);
  }
  int createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) override {
    return target_->createDirectoryAt(base, name, mode);
  }
  int removeDirectoryAt(FileHandle base, const std::string& name) override {
    return target_->removeDirectoryAt(base, name);
  }
  int fileType(FileHandle file, FileType* type) override { return target_->fileType(file, type); }

  int openDirectory(const std::string& path, FileHandle* dir) override {
    return target_->openDirectory(path, dir);
  }
  int findFirstAt(FileHandle dir, const std::string& suffix, SearchHandle* search,
                  std::string* name) override {
    return target_->findFirstAt(dir, suffix, search, name);
  }
  int openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                     FileHandle* file) override {
    return target_->openExistingAt(dir, name, denyReadWrite, file);
  }
  int createNewAt(FileHandle dir, const std::string& name, FileHandle* file) override {
    return target_->createNewAt(dir, name, file);
  }
  int pathStateAt(FileHandle dir, const std::string& name, bool followLinks,
                  FileState* state) override {
    return target_->pathStateAt(dir, name, followLinks, state);
  }
  int resolvePathAt(FileHandle dir, const std::string& name, std::string* resolved,
                    FileIdentity* id) override {
    return target_->resolvePathAt(dir, name, resolved, id);
  }
  // Whole to the target, as judgeLink.
  int judgeLinkAt(FileHandle dir, const std::string& name, FileHandle opened, LinkVerdict* verdict,
                  std::string* target) override {
    return target_->judgeLinkAt(dir, name, opened, verdict, target);
  }

  // Allocation and release go to the same target and so stay paired. A double that serves blocks
  // from elsewhere must override freeMemory as well, or the target is asked to free memory it did
  // not hand out.
  void* allocZeroed(size_t bytes) override { return target_->allocZeroed(bytes); }
  void freeMemory(void* block) override { target_->freeMemory(block); }

  // Independent of steadyMilliseconds: a double that fakes one leaves the other running. localTime
  // converts the time it is given, so a faked now() reaches it through the caller.
  int64_t now() override { return target_->now(); }
  bool localTime(int64_t time, LocalTime* out) override { return target_->localTime(time, out); }

  // No copy is made, so the array stays the target's. A double that returns its own must keep both
  // the array and its strings alive while callers use them.
  const char* const* environment() override { return target_->environment(); }
  // Console and error console are forwarded by separate methods, so capturing one leaves the other
  // going to the target.
  void writeConsole(const char* data, size_t len) override { target_->writeConsole(data, len); }
  void ignoreBrokenPipe() override { target_->ignoreBrokenPipe(); }
  void ignoreFileSizeLimitSignal() override { target_->ignoreFileSizeLimitSignal(); }
  // This still describes the target's console when a double captures writeConsole. A test that
  // depends on the answer has to override it too.
  bool consoleIsTerminal() override { return target_->consoleIsTerminal(); }
  bool errorConsoleIsTerminal() override { return target_->errorConsoleIsTerminal(); }
  bool consoleIsErrorConsole() override { return target_->consoleIsErrorConsole(); }
  int errorConsoleWidth() override { return target_->errorConsoleWidth(); }
  void writeErrorConsole(const char* data, size_t len) override {
    target_->writeErrorConsole(data, len);
  }
  int64_t steadyMilliseconds() override { return target_->steadyMilliseconds(); }

 private:
  // Set by the constructor and not changed or deleted afterwards. Being private, it is reached
  // from a derived class through target() or the EnvWrapper:: methods.
  Env* target_;
};

}  // namespace winnow
