// FaultEnv: a test double that forwards to a real Env and can make chosen
// calls fail, write short, or end the process abruptly just before them, so
// that every step of a run can be tested for errors and for crashes.
//
// Every call that can fail is a fault point and is counted from 1 and
// logged with its operation name (the Env method's name, "write",
// "renameNoReplace", ...) and the path it concerns (for calls on an open
// file or search, the path it was opened with; for a rename "from -> to").
// writeConsole, ignoreBrokenPipe, environment, now, localTime and
// freeMemory are not fault points: they cannot report a failure, and
// console output must never shift the numbering of a sweep.
//
// A sweep runs a scenario once to learn callCount(), then once per n with
// failCall(n) or crashBeforeCall(n).
//
// FaultEnv also offers a settable clock, a captured console and a replaced
// process environment. It is test machinery: the system's programs never
// link it, and the production Env pays nothing for any of this.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/env_wrapper.h"

namespace winnow {

class FaultEnv : public EnvWrapper {
 public:
  enum class Action {
    kFail,        // the call does nothing and returns the error
    kShortWrite,  // write/writeAt: keepBytes go to the file, then the error
    kCrash,       // the crash hook runs just before the call
  };

  // Which calls a fault hits and what it does to them.
  struct Fault {
    // When not 0: the call with this number, whatever it is.
    uint64_t call = 0;
    // Otherwise: the nth (from 1) call that matches `operation` (empty:
    // any) and `pathContains` (empty: any path).
    std::string operation;
    std::string pathContains;
    uint64_t nth = 0;
    Action action = Action::kFail;
    // 0: the realistic error for the call's kind (realisticError). For a
    // short write, 0 makes the call succeed with the count below len.
    int error = 0;
    size_t keepBytes = 0;
    // Also every later matching call fails (a disk that stays broken).
    bool persistent = false;
  };

  struct Call {
    uint64_t index;
    std::string operation;
    std::string path;
  };

  explicit FaultEnv(Env* target = defaultEnv());

  // ---- Faults -------------------------------------------------------------
  void addFault(const Fault& fault);
  // Call number n fails (error 0: the realistic one).
  void failCall(uint64_t n, int error = 0);
  // The nth call of `operation` fails, optionally only among calls whose
  // path contains `pathContains`.
  void failOperation(const std::string& operation, uint64_t nth, int error = 0,
                     const std::string& pathContains = "");
  // Call number n, a write or writeAt, writes only keepBytes, then returns
  // `error` (0: succeeds with the short count).
  void shortWriteCall(uint64_t n, size_t keepBytes, int error = ENOSPC);
  void shortWriteOperation(const std::string& operation, uint64_t nth, size_t keepBytes,
                           int error = ENOSPC, const std::string& pathContains = "");
  // The crash hook runs just before call number n / the nth call of
  // `operation`. When the hook returns, the call goes ahead normally.
  void crashBeforeCall(uint64_t n);
  void crashBeforeOperation(const std::string& operation, uint64_t nth,
                            const std::string& pathContains = "");
  // The default hook ends the process at once with code 99, flushing and
  // closing nothing, as a crash or a power cut would.
  void setCrashHook(std::function<void()> hook);
  void clearFaults();

  // The error a failed call of this kind gets unless one is chosen: EIO for
  // reads, ENOSPC for writes, size changes and flushes, EACCES for opens,
  // creates, deletes, renames, findFirst and checkDirectory,
  // EIO for the rest.
  static int realisticError(const std::string& operation);

  // ---- Log ----------------------------------------------------------------
  uint64_t callCount() const { return calls_.size(); }
  const std::vector<Call>& calls() const { return calls_; }
  // The paths of the logged calls of one operation, in call order.
  std::vector<std::string> pathsOf(const std::string& operation) const;
  // Forgets the log and restarts the numbering (faults keep their plan but
  // count matches anew).
  void clearLog();

  // ---- Clock, console, environment ------------------------------------------
  void setNow(int64_t seconds);
  void clearNow();
  int64_t now() override;

  void captureConsole(bool on) { capture_ = on; }
  const std::string& consoleText() const { return console_; }
  void clearConsole() { console_.clear(); }
  void writeConsole(const char* data, size_t len) override;
  // A captured console is no terminal, and standard error is left alone:
  // what a run prints does not depend on where the tests run.
  bool consoleIsTerminal() override { return !capture_ && EnvWrapper::consoleIsTerminal(); }
  bool errorConsoleIsTerminal() override {
    return !capture_ && EnvWrapper::errorConsoleIsTerminal();
  }

  // environment() answers these "NAME=value" entries instead of the real
  // environment.
  void setEnvironment(const std::vector<std::string>& entries);
  void clearEnvironment();
  const char* const* environment() override;

  // ---- Fault points ---------------------------------------------------------
  int openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) override;
  int openReadOnly(const std::string& path, FileHandle* file) override;
  int createOrReplace(const std::string& path, FileHandle* file) override;
  int createNew(const std::string& path, FileHandle* file) override;
  int read(FileHandle file, void* buffer, size_t len, size_t* got) override;
  int write(FileHandle file, const void* buffer, size_t len, size_t* put) override;
  int readAt(FileHandle file, uint64_t offset, void* buffer, size_t len, size_t* got) override;
  int writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
              size_t* put) override;
  int seek(FileHandle file, uint64_t offset) override;
  int fileSize(FileHandle file, uint64_t* size) override;
  int setFileSize(FileHandle file, uint64_t size) override;
  int flush(FileHandle file) override;
  int close(FileHandle file) override;
  int setFileMode(FileHandle file, uint32_t mode) override;
  int fileAttributes(FileHandle file, FileAttributes* attributes) override;
  int pathAttributes(const std::string& path, FileAttributes* attributes) override;
  int setFileOwner(FileHandle file, uint32_t owner, uint32_t group) override;
  int setPathAttributes(const std::string& path, const FileAttributes& attributes) override;
  int deleteFile(const std::string& path) override;
  int renameNoReplace(const std::string& from, const std::string& to) override;
  int renameReplace(const std::string& from, const std::string& to) override;
  // openForRename logs the path; renameHeld "from -> to", and the held
  // handle's path becomes `to`; deleteHeld the name, and a failed one
  // closes the handle all the same, as the call's contract says.
  int openForRename(const std::string& path, FileHandle* file) override;
  int renameHeld(FileHandle file, const std::string& from, const std::string& to,
                 bool replace) override;
  int deleteHeld(FileHandle file, const std::string& name) override;
  // openForRenameAt logs "<dir>\\<name>"; renameHeldAt "<dir>\\<from> ->
  // <dir>\\<to>", and the held handle's path becomes the new one.
  int openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) override;
  int renameHeldAt(FileHandle file, FileHandle dir, const std::string& from, const std::string& to,
                   bool replace) override;
  int deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) override;
  // No fault point, and no wait: the tests are not slowed by a retry. The
  // waits asked for are counted.
  void waitMilliseconds(int milliseconds) override;
  uint64_t waitCount() const { return waits_; }
  int flushDirectory(const std::string& path) override;
  int flushOpenDirectory(FileHandle dir) override;
  int pathExists(const std::string& path, bool* exists) override;
  int identity(const std::string& path, FileIdentity* id) override;
  // One fault point for the whole judgement, which the target makes.
  int judgeLink(const std::string& path, FileHandle opened, LinkVerdict* verdict,
                std::string* target) override;
  int pathState(const std::string& path, bool followLinks, FileState* state) override;
  int fileState(FileHandle file, FileState* state) override;
  int resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) override;
  int findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                std::string* name) override;
  int findNext(SearchHandle search, std::string* name) override;
  int findClose(SearchHandle search) override;
  int checkDirectory(const std::string& dir) override;
  // The directory calls log the path the directory was reached by, joined
  // from the names handed to openDirectoryAt ("System\\Offline_Tags"), and
  // deleteFileAt that path and the name ("System\\Offline_Tags\\Jane").
  int lockDirectory(const std::string& path, FileHandle* lock) override;
  int openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) override;
  int openDirectoryFollowingAt(FileHandle base, const std::string& name, FileHandle* dir) override;
  int listDirectoryAt(FileHandle dir,
                      const std::function<void(std::string_view name)>& visit) override;
  // renameAt: "<from dir>\\<from> -> <to dir>\\<to>"; createDirectoryAt and
  // removeDirectoryAt: the directory's path.
  int renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir, const std::string& to,
               bool replace) override;
  // linkAt as renameAt.
  // namesIgnoreCase is no fault point: a pack asks it once, and takes a
  // failure as the answer "blind to case", which only leaves tags alone.
  int linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
             const std::string& to) override;
  int createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) override;
  int removeDirectoryAt(FileHandle base, const std::string& name) override;
  int deleteFileAt(FileHandle dir, const std::string& name) override;
  int fileType(FileHandle file, FileType* type) override;
  // openDirectory logs the path without its trailing backslash; the calls
  // on a name inside the directory log that path, a backslash and the
  // name (".\\Message_Bases\\A.LMR"), findFirstAt the directory's path,
  int openDirectory(const std::string& path, FileHandle* dir) override;
  int findFirstAt(FileHandle dir, const std::string& suffix, SearchHandle* search,
                  std::string* name) override;
  int openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                     FileHandle* file) override;
  int createNewAt(FileHandle dir, const std::string& name, FileHandle* file) override;
  int pathStateAt(FileHandle dir, const std::string& name, bool followLinks,
                  FileState* state) override;
  int resolvePathAt(FileHandle dir, const std::string& name, std::string* resolved,
                    FileIdentity* id) override;
  // One fault point for the whole judgement, as judgeLink.
  int judgeLinkAt(FileHandle dir, const std::string& name, FileHandle opened, LinkVerdict* verdict,
                  std::string* target) override;
  void* allocZeroed(size_t bytes) override;

 private:
  struct Planned {
    Fault fault;
    uint64_t seen = 0;
    bool fired = false;
  };
  // What enter() decided for one call.
  struct Decision {
    bool fail = false;
    bool shortWrite = false;
    int error = 0;
    size_t keepBytes = 0;
  };

  Decision enter(const char* operation, const std::string& path);
  std::string pathOf(FileHandle file) const;
  // The path of `name` inside the directory `dir`, as logged.
  std::string pathIn(FileHandle dir, const std::string& name) const;
  // An open or create as a fault point: the file's path is remembered for
  // the calls made on it.
  template <typename Open>
  int opened(const char* operation, const std::string& path, FileHandle* file, Open open) {
    if (const Decision d = enter(operation, path); d.fail) return d.error;
    const int error = open();
    if (error == 0) filePaths_[*file] = path;
    return error;
  }
  int writeShort(const Decision& d, FileHandle file, const uint64_t* offset, const void* buffer,
                 size_t len, size_t* put);

  uint64_t waits_ = 0;
  std::vector<Planned> faults_;
  std::vector<Call> calls_;
  std::function<void()> crashHook_;
  std::map<FileHandle, std::string> filePaths_;
  std::map<SearchHandle, std::string> searchPaths_;

  bool fakeClock_ = false;
  int64_t now_ = 0;
  bool capture_ = false;
  std::string console_;
  bool fakeEnvironment_ = false;
  std::vector<std::string> environmentText_;
  std::vector<const char*> environmentEntries_;
};

}  // namespace winnow
