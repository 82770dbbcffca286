// The Windows implementation of Env, declared here so that the stop
// signals (signals_windows.cc) and tests can reach it. Standard C++ only:
// the operating-system headers stay in env_windows.cc.
//
// Paths are mapped with mapWindowsPath: the system's bytes are read in the
// ANSI code page (as the C runtime and every narrow call of Windows read
// them), every slash becomes a backslash, and the name is made absolute
// with the "\\?\" prefix, so a path is never cut at MAX_PATH characters.
// Bytes that the code page does not read back as the same bytes, and a
// name holding '?' (which Windows allows in none), are refused with EILSEQ
// (ERROR_NO_UNICODE_TRANSLATION, 1113); a name Windows gives back that the
// code page cannot hold exactly comes back with '?' for each character it
// lacks, so that it is refused in turn and never reaches another file by
// best fit.
//
// Every error is the Windows error of the call mapped to the C runtime's
// errno value (windowsErrorToErrno), which the code compares; the Windows
// code itself is remembered for shownError (env.h), so "Error %d" lines
// carry the codes that docs/porting.md lists for Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/search_table.h"

namespace winnow {

// The errno value (as the C runtime defines it) of a Windows error code
// (GetLastError()). Unknown codes map to EIO. The code is remembered for
// the calling thread: shownError of the value gives it back until another
// code maps to the same value.
int windowsErrorToErrno(unsigned long error);

// The system's path form to the wide, absolute "\\?\" form that Windows
// takes for any length. Empty on a failure (a name the code page cannot
// hold exactly, or one Windows cannot make absolute).
std::wstring mapWindowsPath(const std::string& path);

// Writes bytes to the standard handle `which` (STD_OUTPUT_HANDLE or
// STD_ERROR_HANDLE) until all are out; a handle that cannot be written
// (a closed pipe) loses the rest.
void writeStandardHandle(unsigned long which, const char* data, size_t len);

// The one call through which the Windows Env sets a file's information by
// handle for the renames and deletes of held files, and for the rename of
// POSIX semantics that renameReplace turns to: renameByHandle,
// deleteByHandle and renameWithPosixSemantics in env_windows.cc. `handle`
// is the HANDLE, `infoClass` the FILE_INFO_BY_HANDLE_CLASS value, `info`
// and `size` the buffer of that class; the answer is 0 (ERROR_SUCCESS) or
// the Windows error of the call. No other call of the Env goes through it.
using SetFileInformationCall = unsigned long (*)(void* handle, int infoClass, void* info,
                                                 unsigned long size);

// SetFileInformationByHandle itself, answered as above.
unsigned long systemSetFileInformation(void* handle, int infoClass, void* info, unsigned long size);

// Puts `call` in the place of that call (nullptr: the system's own again)
// and gives back the one it replaces. For tests, which play a system that
// has, lacks or refuses a class; the programs never replace it, and then
// every call is the system's own, as without this seam. Not to be changed
// while a call is under way.
SetFileInformationCall replaceSetFileInformation(SetFileInformationCall call);

class WindowsEnv final : public Env {
 public:
  WindowsEnv();
  ~WindowsEnv() override = default;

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
  // Windows files have no numeric owner to give: a file written in place
  // of another keeps the access rights it inherits from its directory.
  int setFileOwner(FileHandle file, uint32_t owner, uint32_t group) override;
  int setPathAttributes(const std::string& path, const FileAttributes& attributes) override;

  int deleteFile(const std::string& path) override;
  int renameNoReplace(const std::string& from, const std::string& to) override;
  int renameReplace(const std::string& from, const std::string& to) override;
  // CreateFileW with DELETE, sharing reading and writing but not deletion,
  // the name itself opened (FILE_FLAG_OPEN_REPARSE_POINT).
  int openForRename(const std::string& path, FileHandle* file) override;
  // SetFileInformationByHandle of the held handle: FileRenameInfoEx with
  // POSIX semantics, else FileRenameInfo.
  int renameHeld(FileHandle file, const std::string& from, const std::string& to,
                 bool replace) override;
  // FileDispositionInfoEx with POSIX semantics, else the file renamed aside
  // through the handle and deleted by that name once the handle is closed.
  int deleteHeld(FileHandle file, const std::string& name) override;
  // openForRename of the name joined to the directory's path, and refused
  // for the read-only attribute; renameHeld between two such names.
  int openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) override;
  int renameHeldAt(FileHandle file, FileHandle dir, const std::string& from, const std::string& to,
                   bool replace) override;
  // deleteHeld of the name joined to the directory's path.
  int deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) override;
  // A hold denies deletion to every other handle: false.
  bool replacesHeldFiles() const override { return false; }
  // Sleep.
  void waitMilliseconds(int milliseconds) override;
  // CreateHardLinkW, which never replaces and links a link itself.
  // MoveFileExW between the directories the handles stand for now; with
  // replace, as renameReplace.
  int renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir, const std::string& to,
               bool replace) override;
  // CreateHardLinkW between the directories the handles stand for now.
  int linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
             const std::string& to) override;
  // The name opened without following a reparse point, as pathState.
  // Always true, without asking for the directory's case-sensitive flag.
  int namesIgnoreCase(FileHandle dir, bool* ignore) override;
  // CreateDirectoryW: the directory gets the access rights its parent
  // passes on, whatever `mode` says.
  int createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) override;
  // RemoveDirectoryW of a directory that is no link (a link gives ENOTDIR).
  int removeDirectoryAt(FileHandle base, const std::string& name) override;
  // FlushFileBuffers of the directory through a handle that may flush it:
  // the run lock's when this process holds the lock on that directory
  // (which refuses every other open for writing), else one opened with the
  // right to add files. A file system without a flush for directories
  // (ERROR_INVALID_FUNCTION) has nothing to flush; any other failure is
  // the call's error.
  int flushDirectory(const std::string& path) override;
  // The same for an open directory: its own handle where it may flush,
  // otherwise a handle of the same directory as above.
  int flushOpenDirectory(FileHandle dir) override;
  int pathExists(const std::string& path, bool* exists) override;
  int identity(const std::string& path, FileIdentity* id) override;
  // The owner of a file is what its owner's security identifier maps to:
  // 0 (root) for Administrators and SYSTEM, runningUser() for the user the
  // process runs as, 65534 for anyone else. The mode is 0644, or 0444 with
  // the read-only attribute (0755 or 0555 for a directory): the access
  // control lists of Windows are not read. A reparse point that is a
  // symbolic link or a junction is a link; other reparse points are files.
  int pathState(const std::string& path, bool followLinks, FileState* state) override;
  int fileState(FileHandle file, FileState* state) override;
  // 0 (root) for a process with administrators' rights (an elevated token,
  // or SYSTEM), otherwise 1000.
  uint32_t runningUser() override;
  // The final path of what the name leads to, as GetFinalPathNameByHandleW
  // gives it ("\\?\C:\..."), and the identity of that handle's file.
  int resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) override;

  // As on Linux, the matches are collected at findFirst and handed out in
  // byte order of their names.
  int findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                std::string* name) override;
  int findNext(SearchHandle search, std::string* name) override;
  int findClose(SearchHandle search) override;
  int checkDirectory(const std::string& dir) override;

  // The lock's handle is kept with the directory's identity until close,
  // for flushDirectory.
  int lockDirectory(const std::string& path, FileHandle* lock) override;
  int openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) override;
  int openDirectoryFollowingAt(FileHandle base, const std::string& name, FileHandle* dir) override;
  int listDirectoryAt(FileHandle dir,
                      const std::function<void(std::string_view name)>& visit) override;
  int deleteFileAt(FileHandle dir, const std::string& name) override;
  int fileType(FileHandle file, FileType* type) override;

  // A directory opened by its path (links followed). The calls on a name
  // inside it join the name to the handle's final path, as the other calls
  // of a directory handle do, and take that path again afterwards: a
  // directory moved in between fails the call with kStaleError, an open or
  // a creation closed (and the file created removed) first.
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

  void* allocZeroed(size_t bytes) override;
  void freeMemory(void* block) override;

  int64_t now() override;
  // TZ unset: the machine's own zone, named by its offset ("+0900"). TZ set:
  // read by parsePosixTimeZone, since the C runtime of Windows ignores the
  // rules part of a POSIX TZ.
  bool localTime(int64_t time, LocalTime* out) override;

  const char* const* environment() override;
  void writeConsole(const char* data, size_t len) override;
  // signals_windows.cc.
  void ignoreBrokenPipe() override;
  // Windows has no file-size limit signal: nothing to do (the default).
  void catchStopSignals() override;
  bool stopRequested() override;
  void setStopSignalLines(const char* first, const char* second) override;
  bool consoleIsTerminal() override;
  bool errorConsoleIsTerminal() override;
  bool consoleIsErrorConsole() override;
  int errorConsoleWidth() override;
  void writeErrorConsole(const char* data, size_t len) override;
  int64_t steadyMilliseconds() override;

  size_t openSearchCount() const { return searches_.openCount(); }

 private:
  // The handle of a lock this process holds on a directory, if any.
  FileHandle lockOf(const FileIdentity& directory);

  SearchTable searches_;
  struct HeldLock {
    FileIdentity directory;
    FileHandle handle;
  };
  std::mutex locksMutex_;
  std::vector<HeldLock> locks_;
};

}  // namespace winnow
