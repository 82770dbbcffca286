// The Windows implementation of Env: with signals_windows.cc the only files
// of the Windows build that talk to the operating system. Every call
// returns 0 or the errno value of the Windows error (windowsErrorToErrno),
// which remembers the Windows code for shownError.
//
// The facilities, as docs/porting.md lists them: "deny read and write" is
// the share mode of the open; the rename that never replaces is MoveFileExW
// without MOVEFILE_REPLACE_EXISTING; renames are written through
// (MOVEFILE_WRITE_THROUGH) and files flushed with FlushFileBuffers; the run
// lock is a handle on the board directory, through which the directory is
// flushed; names are never looked up through a reparse point that is a
// link (a symbolic link or a junction) where the contract says a link is
// not followed; a name that the ANSI code page cannot hold exactly is
// refused, never replaced by a look-alike.
#include "platform/env_windows.h"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/ascii.h"
#include "platform/local_time.h"

namespace winnow {
namespace {

// Standard output and error carry the texts' bytes as they are: no "\r"
// is added before "\n" by the C runtime either (the companion programs
// print through it).
struct BinaryStandardStreams {
  BinaryStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
  }
} binaryStandardStreams;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// "Deny read and write": no other open for writing, and so no second such
// open, is allowed while the file is open; it may still be read (as on
// Linux, where the lock binds only those who ask for it) and renamed, as
// the swap of the user file does with its new files open.
constexpr DWORD kShareDenyReadWrite = FILE_SHARE_READ | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile moves.
constexpr size_t kChunk = size_t{1} << 30;

HANDLE toHandle(FileHandle file) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)); }
FileHandle fromHandle(HANDLE h) { return static_cast<FileHandle>(reinterpret_cast<intptr_t>(h)); }
bool validHandle(FileHandle file) { return file >= 0; }

int lastError() { return windowsErrorToErrno(::GetLastError()); }

// The error of the last failed mapping of a name on this thread (ENOENT,
// or EILSEQ for a name the code page cannot hold), for the call that
// returns it.
thread_local int mappingError = ENOENT;

int unmappedPath() { return mappingError; }

bool ansiIsUtf8() { return ::GetACP() == CP_UTF8; }

// The bytes of a wide name in the ANSI code page; true when every character
// has its own bytes there (no best fit, no default character) and they read
// back as the same name.
bool ansiBytes(const wchar_t* wide, int length, std::string* bytes) {
  const bool utf8 = ansiIsUtf8();
  // CP_UTF8 takes neither the flag nor a default character.
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* used = utf8 ? nullptr : &usedDefault;
  const char* fallback = utf8 ? nullptr : "?";
  const int n = ::WideCharToMultiByte(CP_ACP, flags, wide, length, nullptr, 0, fallback, used);
  if (n <= 0) return false;
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, flags, wide, length, out.data(), n, fallback, used);
  bool exact = usedDefault == FALSE;
  if (exact) {
    const int back = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out.data(), n, nullptr, 0);
    std::wstring again(static_cast<size_t>(back > 0 ? back : 0), L'\0');
    if (back > 0)
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out.data(), n, again.data(), back);
    exact = back > 0 && again == std::wstring(wide, static_cast<size_t>(length));
  }
  *bytes = std::move(out);
  return exact;
}

// Whether `bytes` holds a '?' outside the "\\?\" prefix: Windows allows
// none in a name, and it stands for a character the code page could not
// hold in a name that narrowName gave.
bool holdsWildcard(const std::string& bytes) {
  const size_t from = bytes.rfind("\\\\?\\", 0) == 0 ? 4 : 0;
  return bytes.find('?', from) != std::string::npos;
}

// A name of the system (bytes) in Windows' form, and back: through the
// ANSI code page, as every narrow call of Windows and the C runtime reads
// a name, so a file made by another program (the board's own software,
// the companion programs) under a user's name is the file found under it.
// Bytes that are no characters of the code page, or that do not come back
// as the same bytes, are no name: empty, and mappingError says EILSEQ
// (ERROR_NO_UNICODE_TRANSLATION), so the call refuses instead of reaching
// another file.
std::wstring wideName(const std::string& bytes) {
  mappingError = ENOENT;
  if (bytes.empty() || bytes.size() > INT_MAX) return std::wstring();
  const auto refuse = [] {
    mappingError = windowsErrorToErrno(ERROR_NO_UNICODE_TRANSLATION);
    return std::wstring();
  };
  if (holdsWildcard(bytes)) return refuse();
  const int length = static_cast<int>(bytes.size());
  const int n =
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (n <= 0) return refuse();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(), n);
  std::string back;
  if (!ansiBytes(wide.data(), n, &back) || back != bytes) return refuse();
  return wide;
}

// A name Windows gives back, in the same code page. A character the code
// page cannot hold becomes '?' (never a look-alike by best fit), so the
// name reads as Windows itself shows it and every call given it refuses it
// (wideName) rather than reach another file.
std::string narrowName(const wchar_t* wide) {
  const size_t length = std::wcslen(wide);
  if (length == 0 || length > INT_MAX) return std::string();
  std::string bytes;
  if (ansiBytes(wide, static_cast<int>(length), &bytes)) return bytes;
  // Each character the code page lacks is '?' already, the others as they
  // are.
  if (holdsWildcard(bytes)) return bytes;
  // A name that does not come back whole otherwise: every byte outside
  // ASCII is marked, whatever the conversion made of it.
  for (char& c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  if (!holdsWildcard(bytes)) bytes += '?';
  return bytes;
}

// One name inside a directory: not empty, not "." or "..", and without a
// separator of either form or a ':' (a drive, or a stream of a file).
bool isOneComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string::npos;
}

// Opens a name for nothing but its attributes (or with `access`), without
// following a reparse point; directories open too.
HANDLE openName(const std::wstring& path, DWORD access, DWORD share, bool followLinks) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

bool handleInformation(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(h, info) != 0;
}

bool isDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool isReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Whether a reparse point's tag makes it a link: a symbolic link or a
// junction (a mount point). Every other reparse point (a file kept in the
// cloud, a deduplicated file, ...) is what it looks like, a file or a
// directory.
bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Whether the object a handle (opened without following it) stands for is
// a link.
bool isLinkReparsePoint(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return isLinkTag(tag.ReparseTag);
}

// The path of an open directory, as Windows knows it now.
// The path of what an open handle stands for, as Windows knows it now
// ("\\?\C:\..."); empty on a failure.
std::wstring finalWidePath(HANDLE h) {
  DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return std::wstring();
  std::wstring path(n, L'\0');
  n = ::GetFinalPathNameByHandleW(h, path.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= path.size()) return std::wstring();
  path.resize(n);
  return path;
}

// The paths directories were opened by, for a volume that gives no final
// path of a handle (GetFinalPathNameByHandleW fails on RAM disks and on
// some network and user-mode file systems): the path the run built stands
// in, once it is found to name the very directory held.
std::mutex openedPathsMutex;
std::unordered_map<FileHandle, std::wstring>& openedPaths() {
  static auto* paths = new std::unordered_map<FileHandle, std::wstring>();
  return *paths;
}

void rememberOpenedPath(FileHandle dir, const std::wstring& path) {
  const std::lock_guard<std::mutex> hold(openedPathsMutex);
  openedPaths()[dir] = path;
}

void forgetOpenedPath(FileHandle dir) {
  const std::lock_guard<std::mutex> hold(openedPathsMutex);
  openedPaths().erase(dir);
}

std::wstring openedPathOf(FileHandle dir) {
  const std::lock_guard<std::mutex> hold(openedPathsMutex);
  const auto found = openedPaths().find(dir);
  return found == openedPaths().end() ? std::wstring() : found->second;
}

bool pathNamesHandle(const std::wstring& path, FileHandle dir);

std::wstring pathOfHandle(FileHandle dir) {
  if (dir == kNoFile) return mapWindowsPath(".");
  if (!validHandle(dir)) return std::wstring();
  std::wstring path = finalWidePath(toHandle(dir));
  if (!path.empty()) return path;
  const DWORD error = ::GetLastError();
  // Without a final path, the path the directory was opened by, as long
  // as it leads to the directory held; the callers judge it again after
  // their call, as they judge a final path.
  path = openedPathOf(dir);
  if (!path.empty() && pathNamesHandle(path, dir)) return path;
  ::SetLastError(error == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : error);
  return std::wstring();
}

// The wide path of `name` inside the directory `dir`; empty when either
// cannot be had, with mappingError saying why (EBADF for the directory).
std::wstring inDirectory(FileHandle dir, const std::string& name) {
  std::wstring base = pathOfHandle(dir);
  if (base.empty()) {
    mappingError = EBADF;
    return base;
  }
  const std::wstring wide = wideName(name);
  if (wide.empty()) return wide;
  if (base.back() != L'\\') base += L'\\';
  return base + wide;
}

// Whether a name with these attributes is a link itself (not followed).
bool nameIsLink(const std::wstring& path, DWORD attributes) {
  if (!isReparsePoint(attributes)) return false;
  const HANDLE h = openName(path, FILE_READ_ATTRIBUTES, kShareAll, false);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool link = isLinkReparsePoint(h);
  ::CloseHandle(h);
  return link;
}

// Deletes a name: a link itself, never what it leads to; never a directory.
int deleteName(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
  if (isDirectory(attributes)) {
    if (!nameIsLink(path, attributes)) return EISDIR;
    // A directory link or junction: the link goes, its target stays.
    if (!::RemoveDirectoryW(path.c_str())) return lastError();
    return 0;
  }
  if (::DeleteFileW(path.c_str())) return 0;
  return lastError();
}

// Repeats ReadFile or WriteFile until len bytes have gone, the step makes
// no progress (the end of the file) or fails. *count gets the bytes moved.
template <typename Step>
int transferAll(size_t len, size_t* count, Step step) {
  size_t done = 0;
  while (done < len) {
    const DWORD want = static_cast<DWORD>(std::min(len - done, kChunk));
    DWORD moved = 0;
    if (!step(done, want, &moved)) {
      const DWORD error = ::GetLastError();
      *count = done;
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
      return windowsErrorToErrno(error);
    }
    if (moved == 0) break;
    done += moved;
  }
  *count = done;
  return 0;
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

int currentPosition(HANDLE h, LARGE_INTEGER* position) {
  LARGE_INTEGER zero = {};
  if (!::SetFilePointerEx(h, zero, position, FILE_CURRENT)) return lastError();
  return 0;
}

int openFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
             HANDLE* out) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                                 flags | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A directory opened as a file answers "access denied".
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = ::GetFileAttributesW(wide.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && isDirectory(attributes) &&
          !nameIsLink(wide, attributes)) {
        return EISDIR;
      }
    }
    return windowsErrorToErrno(error);
  }
  *out = h;
  return 0;
}

// The ids the platform layer gives owners: Windows names them by security
// identifiers, of which three kinds matter to the system.
constexpr uint32_t kAdministratorsOwner = 0;  // Administrators, SYSTEM: "root"
constexpr uint32_t kPlainUser = 1000;         // the process's own user, not elevated
constexpr uint32_t kOtherOwner = 65534;       // anyone else

// The user the process runs as, and whether it has administrators' rights.
struct ProcessUser {
  std::vector<char> sid;  // a SID, or empty
  bool administrator = false;
};

const ProcessUser& processUser() {
  static const ProcessUser user = [] {
    ProcessUser u;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return u;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
      u.sid.assign(static_cast<char*>(sid), static_cast<char*>(sid) + ::GetLengthSid(sid));
      u.administrator = ::IsWellKnownSid(sid, WinLocalSystemSid) != 0;
    }
    TOKEN_ELEVATION elevation = {};
    if (::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated != 0) {
      u.administrator = true;
    }
    ::CloseHandle(token);
    return u;
  }();
  return user;
}

uint32_t runningUserId() { return processUser().administrator ? kAdministratorsOwner : kPlainUser; }

uint32_t ownerOf(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return kOtherOwner;
  }
  uint32_t id = kOtherOwner;
  const ProcessUser& me = processUser();
  if (owner != nullptr && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                           ::IsWellKnownSid(owner, WinLocalSystemSid))) {
    id = kAdministratorsOwner;
  } else if (owner != nullptr && !me.sid.empty() &&
             ::EqualSid(owner, const_cast<char*>(me.sid.data()))) {
    id = runningUserId();
  }
  ::LocalFree(descriptor);
  return id;
}

// Permission bits as far as Windows has them: the read-only attribute
// takes the write bits away; who else may write is in the access control
// list, which is not read.
uint32_t modeOf(DWORD attributes) {
  uint32_t mode = isDirectory(attributes) ? 0755u : 0644u;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) mode &= ~0222u;
  return mode;
}

int attributesOfHandle(HANDLE h, FileAttributes* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!handleInformation(h, &info)) return lastError();
  attributes->mode = modeOf(info.dwFileAttributes);
  attributes->owner = ownerOf(h);
  attributes->group = attributes->owner;
  return 0;
}

int setReadOnly(HANDLE h, uint32_t mode) {
  FILE_BASIC_INFO basic = {};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return lastError();
  const DWORD before = basic.FileAttributes;
  DWORD after = before;
  if ((mode & 0222u) == 0) {
    after |= FILE_ATTRIBUTE_READONLY;
  } else {
    after &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  if (after == before) return 0;
  if (after == 0) after = FILE_ATTRIBUTE_NORMAL;
  basic.FileAttributes = after;
  basic.CreationTime.QuadPart = 0;  // 0: the times stay as they are
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return lastError();
  return 0;
}

}  // namespace

// ---- Errors and paths -----------------------------------------------------

namespace {

// The errno values the C runtime defines are below this; each remembers,
// per thread, the Windows code it last came from (0: none yet), so that a
// line shows the code that the value stands for, while the code above the
// Env compares the values.
constexpr int kRememberedErrors = 160;
thread_local DWORD cameFrom[kRememberedErrors] = {};

int errnoOfWindowsError(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:  // a directory name that names none
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_LOCK_FAILED:
      return EAGAIN;  // 11, the number of EWOULDBLOCK on Linux
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_FUNCTION:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    case ERROR_BUSY:
    case ERROR_BUSY_DRIVE:
      return EBUSY;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    default:
      return EIO;
  }
}

// The Windows code a line shows for an errno value that no Windows call
// gave on this thread: the code Windows itself gives for that condition.
int usualWindowsCode(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;  // 2
    case EACCES:
    case EISDIR:                   // a directory opened as a file, which Windows refuses so
      return ERROR_ACCESS_DENIED;  // 5
    case EPERM:
      return ERROR_PRIVILEGE_NOT_HELD;  // 1314
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ERROR_SHARING_VIOLATION;  // 32
    case EEXIST:
      return ERROR_FILE_EXISTS;  // 80
    case EBADF:
      return ERROR_INVALID_HANDLE;  // 6
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;  // 8
    case ENOSPC:
      return ERROR_DISK_FULL;  // 112
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;  // 17
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;  // 145
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;  // 206
    case EINVAL:
      return ERROR_INVALID_PARAMETER;  // 87
    case ENOTDIR:
      return ERROR_DIRECTORY;  // 267
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;  // 1921
    case EPIPE:
      return ERROR_BROKEN_PIPE;  // 109
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;  // 50
    case EBUSY:
      return ERROR_BUSY;  // 170
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;  // 223
    case EILSEQ:
      return ERROR_NO_UNICODE_TRANSLATION;  // 1113
    case kStaleError:
      return ERROR_FILE_INVALID;  // 1006
    case EIO:
      return ERROR_IO_DEVICE;  // 1117
    default:
      return error;
  }
}

}  // namespace

int windowsErrorToErrno(unsigned long error) {
  const int value = errnoOfWindowsError(error);
  if (value > 0 && value < kRememberedErrors) cameFrom[value] = error;
  return value;
}

int shownError(int error) {
  if (error > 0 && error < kRememberedErrors && cameFrom[error] != 0) {
    return static_cast<int>(cameFrom[error]);
  }
  return usualWindowsCode(error);
}

unsigned long systemSetFileInformation(void* handle, int infoClass, void* info,
                                       unsigned long size) {
  if (::SetFileInformationByHandle(static_cast<HANDLE>(handle),
                                   static_cast<FILE_INFO_BY_HANDLE_CLASS>(infoClass), info,
                                   static_cast<DWORD>(size))) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

namespace {

// What renameByHandle, deleteByHandle and renameWithPosixSemantics call:
// the system's own unless a test has put another in its place.
std::atomic<SetFileInformationCall> setFileInformationCall{&systemSetFileInformation};

DWORD setFileInformation(HANDLE h, int infoClass, void* info, DWORD size) {
  return setFileInformationCall.load(std::memory_order_acquire)(h, infoClass, info, size);
}

}  // namespace

SetFileInformationCall replaceSetFileInformation(SetFileInformationCall call) {
  return setFileInformationCall.exchange(call == nullptr ? &systemSetFileInformation : call,
                                         std::memory_order_acq_rel);
}

std::wstring mapWindowsPath(const std::string& path) {
  std::wstring wide = wideName(path.empty() ? std::string(".") : path);
  if (wide.empty()) return wide;
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::wstring();
  full.resize(n);
  // A trailing separator is kept only for a drive's root ("C:\").
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool backslashIsSeparator() { return true; }

Env* defaultEnv() {
  static WindowsEnv system;
  return &system;
}

WindowsEnv::WindowsEnv() = default;

// ---- Files ------------------------------------------------------------------

int WindowsEnv::openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) {
  HANDLE h;
  if (const int error =
          openFile(path, GENERIC_READ | GENERIC_WRITE,
                   denyReadWrite ? kShareDenyReadWrite : kShareAll, OPEN_EXISTING, 0, &h)) {
    return error;
  }
  *file = fromHandle(h);
  return 0;
}

int WindowsEnv::openReadOnly(const std::string& path, FileHandle* file) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  // Backup semantics: a directory opens too, and is told apart below.
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  int error = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    error = EINVAL;
  } else if (!handleInformation(h, &info)) {
    error = lastError();
  } else if (isDirectory(info.dwFileAttributes)) {
    error = EISDIR;
  }
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  *file = fromHandle(h);
  return 0;
}

int WindowsEnv::createOrReplace(const std::string& path, FileHandle* file) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  // The stale name is opened itself (a link is not followed), asking for
  // writing: that conflicts with a "deny read and write" open elsewhere,
  // which then keeps the file as it is. The name is then removed through
  // the handle; the file's bytes are never touched. A read-only file is
  // opened for reading only, which no lock can refuse.
  HANDLE stale = openName(wide, GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, false);
  if (stale == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    stale = openName(wide, GENERIC_READ | DELETE, kShareAll, false);
  }
  if (stale != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    int error = 0;
    if (!handleInformation(stale, &info)) {
      error = lastError();
    } else if (isDirectory(info.dwFileAttributes) && !isLinkReparsePoint(stale)) {
      error = EISDIR;
    } else {
      FILE_DISPOSITION_INFO disposition = {};
      disposition.DeleteFile = TRUE;
      if (!::SetFileInformationByHandle(stale, FileDispositionInfo, &disposition,
                                        sizeof disposition)) {
        error = lastError();
      }
    }
    ::CloseHandle(stale);
    if (error != 0) return error;
  } else {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return windowsErrorToErrno(error);
  }
  return createNew(path, file);
}

int WindowsEnv::createNew(const std::string& path, FileHandle* file) {
  HANDLE h;
  // CREATE_NEW fails on any existing name, a link too, without following it.
  if (const int error = openFile(path, GENERIC_READ | GENERIC_WRITE, kShareDenyReadWrite,
                                 CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, &h)) {
    return error;
  }
  *file = fromHandle(h);
  return 0;
}

int WindowsEnv::read(FileHandle file, void* buffer, size_t len, size_t* got) {
  if (!validHandle(file)) return EBADF;
  const HANDLE h = toHandle(file);
  char* p = static_cast<char*>(buffer);
  return transferAll(len, got, [&](size_t done, DWORD want, DWORD* moved) {
    return ::ReadFile(h, p + done, want, moved, nullptr) != 0;
  });
}

namespace {

// A handle opened for reading only refuses writes as "access denied";
// POSIX answers EBADF, and so does the contract.
int writeError(int error) {
  if (error != EACCES) return error;
  cameFrom[EBADF] = ERROR_ACCESS_DENIED;  // the code Windows gave
  return EBADF;
}

}  // namespace

int WindowsEnv::write(FileHandle file, const void* buffer, size_t len, size_t* put) {
  if (!validHandle(file)) return EBADF;
  const HANDLE h = toHandle(file);
  const char* p = static_cast<const char*>(buffer);
  return writeError(transferAll(len, put, [&](size_t done, DWORD want, DWORD* moved) {
    return ::WriteFile(h, p + done, want, moved, nullptr) != 0;
  }));
}

// A positioned ReadFile or WriteFile moves the file pointer of a
// synchronous handle: it is put back afterwards.
int WindowsEnv::readAt(FileHandle file, uint64_t offset, void* buffer, size_t len, size_t* got) {
  if (!validHandle(file)) return EBADF;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
  const HANDLE h = toHandle(file);
  LARGE_INTEGER position;
  if (const int error = currentPosition(h, &position)) return error;
  char* p = static_cast<char*>(buffer);
  const int error = transferAll(len, got, [&](size_t done, DWORD want, DWORD* moved) {
    OVERLAPPED o = at(offset + done);
    return ::ReadFile(h, p + done, want, moved, &o) != 0;
  });
  ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  return error;
}

int WindowsEnv::writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
                        size_t* put) {
  if (!validHandle(file)) return EBADF;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
  const HANDLE h = toHandle(file);
  LARGE_INTEGER position;
  if (const int error = currentPosition(h, &position)) return error;
  const char* p = static_cast<const char*>(buffer);
  const int error = writeError(transferAll(len, put, [&](size_t done, DWORD want, DWORD* moved) {
    OVERLAPPED o = at(offset + done);
    return ::WriteFile(h, p + done, want, moved, &o) != 0;
  }));
  ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  return error;
}

int WindowsEnv::seek(FileHandle file, uint64_t offset) {
  if (!validHandle(file)) return EBADF;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(toHandle(file), to, nullptr, FILE_BEGIN)) return lastError();
  return 0;
}

int WindowsEnv::fileSize(FileHandle file, uint64_t* size) {
  if (!validHandle(file)) return EBADF;
  LARGE_INTEGER s;
  if (!::GetFileSizeEx(toHandle(file), &s)) return lastError();
  *size = static_cast<uint64_t>(s.QuadPart);
  return 0;
}

int WindowsEnv::setFileSize(FileHandle file, uint64_t size) {
  if (!validHandle(file)) return EBADF;
  if (size > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
  // A file at its size already is not touched: wine sets an end at or
  // beyond the file's by writing a byte there and cutting it off again,
  // and a volume that refuses the cut (FAT through FUSE) is left with a
  // file whose size and bytes disagree, while the call reports success.
  LARGE_INTEGER now;
  if (!::GetFileSizeEx(toHandle(file), &now)) return lastError();
  if (static_cast<uint64_t>(now.QuadPart) == size) return 0;
  // Sets the end without moving the file pointer; a longer file reads as
  // zero bytes beyond its old end.
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(toHandle(file), FileEndOfFileInfo, &end, sizeof end)) {
    return lastError();
  }
  // The same refusal on a real change: the size is read back, so that a
  // file the volume did not give its end is never taken for one it did.
  if (!::GetFileSizeEx(toHandle(file), &now)) return lastError();
  return static_cast<uint64_t>(now.QuadPart) == size ? 0 : EIO;
}

int WindowsEnv::flush(FileHandle file) {
  if (!validHandle(file)) return EBADF;
  if (!::FlushFileBuffers(toHandle(file))) return lastError();
  return 0;
}

int WindowsEnv::close(FileHandle file) {
  if (!validHandle(file)) return EBADF;
  {
    // A lock goes with its handle: the handle's number may come back for
    // another file.
    const std::lock_guard<std::mutex> hold(locksMutex_);
    locks_.erase(std::remove_if(locks_.begin(), locks_.end(),
                                [&](const HeldLock& lock) { return lock.handle == file; }),
                 locks_.end());
  }
  forgetOpenedPath(file);
  if (!::CloseHandle(toHandle(file))) return lastError();
  return 0;
}

int WindowsEnv::setFileMode(FileHandle file, uint32_t mode) {
  if (!validHandle(file)) return EBADF;
  return setReadOnly(toHandle(file), mode);
}

// ---- Owner and mode ---------------------------------------------------------

int WindowsEnv::fileAttributes(FileHandle file, FileAttributes* attributes) {
  if (!validHandle(file)) return EBADF;
  return attributesOfHandle(toHandle(file), attributes);
}

int WindowsEnv::pathAttributes(const std::string& path, FileAttributes* attributes) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE h = openName(wide, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, false);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  int error = handleInformation(h, &info) ? 0 : lastError();
  if (error == 0 && isLinkReparsePoint(h)) error = ELOOP;
  FileAttributes a;
  if (error == 0) error = attributesOfHandle(h, &a);
  ::CloseHandle(h);
  if (error == 0) *attributes = a;
  return error;
}

int WindowsEnv::setFileOwner(FileHandle file, uint32_t owner, uint32_t group) {
  (void)owner;
  (void)group;
  return validHandle(file) ? 0 : EBADF;
}

int WindowsEnv::setPathAttributes(const std::string& path, const FileAttributes& attributes) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE h = openName(wide, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, false);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  int error = handleInformation(h, &info) ? 0 : lastError();
  if (error == 0 && isLinkReparsePoint(h)) error = ELOOP;
  if (error == 0 && (isDirectory(info.dwFileAttributes) || ::GetFileType(h) != FILE_TYPE_DISK)) {
    error = EINVAL;
  }
  if (error == 0) error = setReadOnly(h, attributes.mode);
  ::CloseHandle(h);
  return error;
}

// ---- Names --------------------------------------------------------------------

int WindowsEnv::deleteFile(const std::string& path) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  return deleteName(wide);
}

int WindowsEnv::renameNoReplace(const std::string& from, const std::string& to) {
  const std::wstring source = mapWindowsPath(from);
  const std::wstring target = mapWindowsPath(to);
  if (source.empty() || target.empty()) return unmappedPath();
  // Without MOVEFILE_REPLACE_EXISTING an existing target of any kind, a
  // dangling link too, fails the move and both names stay.
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return lastError();
  return 0;
}

namespace {

// The FILE_INFO_BY_HANDLE_CLASS value of FileRenameInfoEx, which older
// headers may lack.
constexpr int kRenameInfoExClass = 22;

// Renames the file open as `h` to the absolute "\\?\" path `target` with
// FileRenameInfoEx and its `flags`: 0 (ERROR_SUCCESS) or the error of the
// call, which classUnsupported tells apart from a refusal.
DWORD renameByHandleEx(HANDLE h, const std::wstring& target, DWORD flags);

// The rename of Windows 10 (1709) and later that replaces a target still
// open elsewhere, atomically, as POSIX rename does: FileRenameInfoEx with
// POSIX semantics. False where the system does not have it.
bool renameWithPosixSemantics(const std::wstring& source, const std::wstring& target,
                              DWORD* error) {
  constexpr DWORD kReplaceIfExists = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  // The right to write lets the handle flush the renamed file, and with it
  // the file system's log that holds the rename; a file that may not be
  // written (read-only) is renamed all the same, and the directory's flush
  // that follows every rename of the system makes it durable.
  HANDLE h = openName(source, DELETE | FILE_WRITE_DATA | SYNCHRONIZE, kShareAll, false);
  const bool mayFlush = h != INVALID_HANDLE_VALUE;
  if (!mayFlush) h = openName(source, DELETE | SYNCHRONIZE, kShareAll, false);
  if (h == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return true;
  }
  *error = renameByHandleEx(h, target, kReplaceIfExists | kPosixSemantics);
  const bool done = *error == ERROR_SUCCESS;
  // The name has moved whatever the flush says: its failure is not the
  // rename's, and the caller's flush of the directory reports it.
  if (done && mayFlush) (void)::FlushFileBuffers(h);
  ::CloseHandle(h);
  return done || (*error != ERROR_INVALID_PARAMETER && *error != ERROR_INVALID_FUNCTION &&
                  *error != ERROR_NOT_SUPPORTED && *error != ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

namespace {

int replaceName(const std::wstring& source, const std::wstring& target);

}  // namespace

int WindowsEnv::renameReplace(const std::string& from, const std::string& to) {
  const std::wstring source = mapWindowsPath(from);
  const std::wstring target = mapWindowsPath(to);
  if (source.empty() || target.empty()) return unmappedPath();
  return replaceName(source, target);
}

namespace {

int replaceName(const std::wstring& source, const std::wstring& target) {
  if (::MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  DWORD error = ::GetLastError();
  // A target that is open elsewhere (a reader of the index it replaces)
  // refuses MoveFileExW; the rename with POSIX semantics replaces it all
  // the same.
  if (error != ERROR_ACCESS_DENIED) return windowsErrorToErrno(error);
  if (renameWithPosixSemantics(source, target, &error)) return windowsErrorToErrno(error);
  // A system without that rename (before Windows 10, wine): the open
  // target is first renamed aside, which an open file allows, then the
  // source takes its name and the old file goes once its last handle is
  // closed. Between the two renames the target's name is absent.
  const std::wstring aside = target + L".replaced-" + std::to_wstring(::GetCurrentProcessId());
  if (!::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return lastError();
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = ::GetLastError();
    ::MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return windowsErrorToErrno(error);
  }
  (void)deleteName(aside);
  return 0;
}

}  // namespace

namespace {

// The result of FlushFileBuffers of a directory: a file system that keeps
// no flush for directories (FAT answers ERROR_INVALID_FUNCTION) has none to
// make, its entries going to the disk with the files' own flushes.
int flushedDirectory(HANDLE h) {
  if (::FlushFileBuffers(h)) return 0;
  const DWORD error = ::GetLastError();
  return error == ERROR_INVALID_FUNCTION ? 0 : windowsErrorToErrno(error);
}

int identityOf(HANDLE h, FileIdentity* id);

}  // namespace

FileHandle WindowsEnv::lockOf(const FileIdentity& directory) {
  const std::lock_guard<std::mutex> hold(locksMutex_);
  for (const HeldLock& lock : locks_) {
    if (lock.directory == directory) return lock.handle;
  }
  return kNoFile;
}

// A directory is flushed through a handle with the right to write it (to
// add files), which FlushFileBuffers needs. The run lock holds such a
// handle and refuses any other open for writing, so the board directory is
// flushed through the lock itself; any other directory is opened so for
// the flush, and must be the directory looked at (its identity) first.
int WindowsEnv::flushDirectory(const std::string& path) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE look = openName(wide, FILE_READ_ATTRIBUTES, kShareAll, true);
  if (look == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity id;
  int error = handleInformation(look, &info) ? 0 : lastError();
  if (error == 0 && !isDirectory(info.dwFileAttributes)) error = ENOTDIR;
  if (error == 0) error = identityOf(look, &id);
  ::CloseHandle(look);
  if (error != 0) return error;
  if (const FileHandle lock = lockOf(id); lock != kNoFile) return flushedDirectory(toHandle(lock));
  const HANDLE h = openName(wide, FILE_ADD_FILE | FILE_READ_ATTRIBUTES, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  FileIdentity again;
  error = identityOf(h, &again);
  if (error == 0 && !(again == id)) error = kStaleError;
  if (error == 0) error = flushedDirectory(h);
  ::CloseHandle(h);
  return error;
}

int WindowsEnv::flushOpenDirectory(FileHandle dir) {
  if (!validHandle(dir)) return EBADF;
  const HANDLE h = toHandle(dir);
  if (::FlushFileBuffers(h)) return 0;
  DWORD code = ::GetLastError();
  if (code == ERROR_INVALID_FUNCTION) return 0;
  if (code != ERROR_ACCESS_DENIED) return windowsErrorToErrno(code);
  // A handle opened to list the directory may not flush it: the lock's, or
  // one of the same directory opened to write it, does.
  FileIdentity id;
  if (const int error = identityOf(h, &id)) return error;
  if (const FileHandle lock = lockOf(id); lock != kNoFile) return flushedDirectory(toHandle(lock));
  // Its path as pathOfHandle has it: where Windows gives no final path (a
  // RAM disk, or wine past MAX_PATH, which answers ERROR_MORE_DATA), the
  // path it was opened by while that still names it.
  const std::wstring path = pathOfHandle(dir);
  if (path.empty()) return lastError();
  const HANDLE writable = openName(path, FILE_ADD_FILE | FILE_READ_ATTRIBUTES, kShareAll, false);
  if (writable == INVALID_HANDLE_VALUE) return lastError();
  FileIdentity again;
  int error = identityOf(writable, &again);
  if (error == 0 && !(again == id)) error = kStaleError;
  if (error == 0) error = flushedDirectory(writable);
  ::CloseHandle(writable);
  return error;
}

int WindowsEnv::pathExists(const std::string& path, bool* exists) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
    *exists = true;
    return 0;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    *exists = false;
    return 0;
  }
  return windowsErrorToErrno(error);
}

namespace {

int identityOf(HANDLE h, FileIdentity* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!handleInformation(h, &info)) return lastError();
  id->device = info.dwVolumeSerialNumber;
  id->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

}  // namespace

int WindowsEnv::identity(const std::string& path, FileIdentity* id) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE h = openName(wide, FILE_READ_ATTRIBUTES, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  const int error = identityOf(h, id);
  ::CloseHandle(h);
  return error;
}

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000;  // 1970-01-01 since 1601-01-01

// The kinds of objects FileState::kind tells apart.
constexpr uint32_t kKindDirectory = 1;
constexpr uint32_t kKindReparsePoint = 2;
constexpr uint32_t kKindLink = 4;
constexpr uint32_t kKindNotOnDisk = 8;

int stateOfHandle(HANDLE h, bool leadsThroughLinks, FileState* state) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!handleInformation(h, &info)) return lastError();
  FileState s;
  s.identity.device = info.dwVolumeSerialNumber;
  s.identity.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime);
  s.modifiedNs = (ticks - kUnixEpochIn100ns) * 100;
  s.owner = ownerOf(h);
  s.mode = modeOf(info.dwFileAttributes);
  const bool onDisk = ::GetFileType(h) == FILE_TYPE_DISK;
  // Only a handle of the name itself can be a link; one opened through
  // the links stands for what they lead to.
  s.link = !leadsThroughLinks && isReparsePoint(info.dwFileAttributes) && isLinkReparsePoint(h);
  s.regular = !isDirectory(info.dwFileAttributes) && onDisk && !s.link;
  s.kind = (isDirectory(info.dwFileAttributes) ? kKindDirectory : 0) |
           (isReparsePoint(info.dwFileAttributes) ? kKindReparsePoint : 0) |
           (s.link ? kKindLink : 0) | (onDisk ? 0 : kKindNotOnDisk);
  *state = s;
  return 0;
}

}  // namespace

int WindowsEnv::pathState(const std::string& path, bool followLinks, FileState* state) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE h = openName(wide, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, followLinks);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  const int error = stateOfHandle(h, followLinks, state);
  ::CloseHandle(h);
  return error;
}

int WindowsEnv::fileState(FileHandle file, FileState* state) {
  if (!validHandle(file)) return EBADF;
  return stateOfHandle(toHandle(file), true, state);
}

int WindowsEnv::resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE h = openName(wide, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  // The path and the identity come from one handle: the object the path
  // named when it was resolved.
  const std::wstring widePath = finalWidePath(h);
  std::string name = widePath.empty() ? std::string() : narrowName(widePath.c_str());
  const int error = name.empty() ? lastError() : identityOf(h, id);
  if (error == 0) *resolved = std::move(name);
  ::CloseHandle(h);
  return error;
}

uint32_t WindowsEnv::runningUser() { return runningUserId(); }

// ---- Directory search -------------------------------------------------------

namespace {

// Hands every name of directory `dir` (wide, absolute) but "." and ".." to
// visit(name, data). 0, or the error of the search.
template <typename Visit>
int scanDirectory(const std::wstring& dir, Visit visit) {
  std::wstring pattern = dir;
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : windowsErrorToErrno(error);
  }
  int error = 0;
  do {
    if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
    visit(data);
  } while (::FindNextFileW(find, &data));
  const DWORD last = ::GetLastError();
  if (last != ERROR_NO_MORE_FILES) error = windowsErrorToErrno(last);
  ::FindClose(find);
  return error;
}

// Whether a name found by a search is a regular file, a link counting as
// what it leads to. The search gives a reparse point's tag with the name.
bool leadsToRegularFile(const std::wstring& path, const WIN32_FIND_DATAW& data) {
  const DWORD attributes = data.dwFileAttributes;
  const bool link = isReparsePoint(attributes) && isLinkTag(data.dwReserved0);
  if (isDirectory(attributes) && !link) return false;
  if (!link) return (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  const HANDLE h = openName(path, FILE_READ_ATTRIBUTES, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = handleInformation(h, &info) && !isDirectory(info.dwFileAttributes) &&
                       ::GetFileType(h) == FILE_TYPE_DISK;
  ::CloseHandle(h);
  return regular;
}

}  // namespace

int WindowsEnv::findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                          std::string* name) {
  const std::wstring wide = mapWindowsPath(dir);
  if (wide.empty()) return unmappedPath();
  std::vector<std::string> names;
  (void)scanDirectory(wide, [&](const WIN32_FIND_DATAW& data) {
    const std::string entry = narrowName(data.cFileName);
    if (!ascii::endsWithIgnoringCase(entry, suffix)) return;
    if (!leadsToRegularFile(wide + L"\\" + data.cFileName, data)) return;
    names.push_back(entry);
  });
  return searches_.open(std::move(names), search, name);
}

int WindowsEnv::findNext(SearchHandle search, std::string* name) {
  return searches_.next(search, name);
}

int WindowsEnv::findClose(SearchHandle search) { return searches_.close(search); }

int WindowsEnv::checkDirectory(const std::string& dir) {
  const std::wstring wide = mapWindowsPath(dir);
  if (wide.empty()) return unmappedPath();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
  if (!isDirectory(attributes)) return ENOTDIR;
  return scanDirectory(wide, [](const WIN32_FIND_DATAW&) {});
}

// ---- Run lock, directories opened without following links, file type --

int WindowsEnv::lockDirectory(const std::string& path, FileHandle* lock) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  // The lock asks for the right to add files (a "write" of the directory)
  // and shares everything but that: a second lock conflicts with it and
  // fails at once with a sharing violation, while searches, opens and
  // renames in the directory go on as before.
  const HANDLE h = ::CreateFileW(wide.c_str(), FILE_ADD_FILE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  int error = handleInformation(h, &info) ? 0 : lastError();
  if (error == 0 && !isDirectory(info.dwFileAttributes)) error = ENOTDIR;
  FileIdentity id;
  if (error == 0) error = identityOf(h, &id);
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  *lock = fromHandle(h);
  const std::lock_guard<std::mutex> hold(locksMutex_);
  locks_.push_back(HeldLock{id, *lock});
  return 0;
}

namespace {

// The directory `name` inside `base` (kNoFile: the current directory),
// opened for listing where it may be listed and as a base in any case.
// followLinks false: a symbolic link or junction under the name gives
// ELOOP; true: it is opened through.
int openDirectoryIn(FileHandle base, const std::string& name, bool followLinks, FileHandle* dir) {
  if (base != kNoFile && !validHandle(base)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  const std::wstring path = inDirectory(base, name);
  if (path.empty()) return unmappedPath();
  HANDLE h = openName(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                      followLinks);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A directory that may be searched but not listed still serves as a base.
    h = openName(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, followLinks);
  }
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  int error = handleInformation(h, &info) ? 0 : lastError();
  if (error == 0 && !followLinks && isLinkReparsePoint(h)) error = ELOOP;
  if (error == 0 && !isDirectory(info.dwFileAttributes)) error = ENOTDIR;
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  *dir = fromHandle(h);
  rememberOpenedPath(*dir, path);
  return 0;
}

}  // namespace

int WindowsEnv::openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) {
  return openDirectoryIn(base, name, /*followLinks=*/false, dir);
}

int WindowsEnv::openDirectoryFollowingAt(FileHandle base, const std::string& name,
                                         FileHandle* dir) {
  return openDirectoryIn(base, name, /*followLinks=*/true, dir);
}

int WindowsEnv::listDirectoryAt(FileHandle dir,
                                const std::function<void(std::string_view name)>& visit) {
  if (!validHandle(dir)) return EBADF;
  const std::wstring path = pathOfHandle(dir);
  if (path.empty()) return lastError();
  return scanDirectory(path,
                       [&](const WIN32_FIND_DATAW& data) { visit(narrowName(data.cFileName)); });
}

int WindowsEnv::deleteFileAt(FileHandle dir, const std::string& name) {
  if (!validHandle(dir)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  const std::wstring path = inDirectory(dir, name);
  if (path.empty()) return unmappedPath();
  return deleteName(path);
}

int WindowsEnv::renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                         const std::string& to, bool replace) {
  if (!validHandle(fromDir) || !validHandle(toDir)) return EBADF;
  if (!isOneComponent(from) || !isOneComponent(to)) return EINVAL;
  const std::wstring source = inDirectory(fromDir, from);
  const std::wstring target = inDirectory(toDir, to);
  if (source.empty() || target.empty()) return unmappedPath();
  if (replace) return replaceName(source, target);
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return lastError();
  return 0;
}

int WindowsEnv::createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) {
  (void)mode;
  if (base != kNoFile && !validHandle(base)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  const std::wstring path = inDirectory(base, name);
  if (path.empty()) return unmappedPath();
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return lastError();
  return 0;
}

int WindowsEnv::removeDirectoryAt(FileHandle base, const std::string& name) {
  if (base != kNoFile && !validHandle(base)) return EBADF;
  if (!isOneComponent(name)) return EINVAL;
  const std::wstring path = inDirectory(base, name);
  if (path.empty()) return unmappedPath();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
  if (!isDirectory(attributes) || nameIsLink(path, attributes)) return ENOTDIR;
  if (!::RemoveDirectoryW(path.c_str())) return lastError();
  return 0;
}

int WindowsEnv::fileType(FileHandle file, FileType* type) {
  if (!validHandle(file)) return EBADF;
  const HANDLE h = toHandle(file);
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    *type = FileType::kOther;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!handleInformation(h, &info)) return lastError();
  *type = isDirectory(info.dwFileAttributes) ? FileType::kDirectory : FileType::kRegular;
  return 0;
}

// ---- Memory -------------------------------------------------------------------

namespace {

// Blocks of this size or more are had from the system whole, page-aligned.
constexpr size_t kMappedBlockBytes = size_t{1} << 20;

}  // namespace

void* WindowsEnv::allocZeroed(size_t bytes) {
  if (bytes == 0) return nullptr;
  static const uint64_t physical = [] {
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? static_cast<uint64_t>(status.ullTotalPhys) : 0;
  }();
  if (physical != 0 && bytes >= physical) return nullptr;
  // A large block is had from VirtualAlloc whole: it starts on a page, as
  // the C library's heap blocks do not (their header comes first), and the
  // system's copies into and out of the file cache are faster from there.
  // Its pages come zeroed, and are resident only once touched.
  if (bytes >= kMappedBlockBytes) {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  }
  return std::calloc(1, bytes);
}

void WindowsEnv::freeMemory(void* block) {
  // A block of VirtualAlloc is the base of its own allocation; a heap
  // block never is, its header lies before it in the same allocation.
  if (block != nullptr && (reinterpret_cast<uintptr_t>(block) & 4095) == 0) {
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(block, &info, sizeof info) == sizeof info && info.AllocationBase == block &&
        info.Type == MEM_PRIVATE) {
      ::VirtualFree(block, 0, MEM_RELEASE);
      return;
    }
  }
  std::free(block);
}

// ---- Time -------------------------------------------------------------------

int64_t WindowsEnv::now() { return static_cast<int64_t>(std::time(nullptr)); }

namespace {

// Seconds from 1601-01-01, where a FILETIME starts, to 1970-01-01.
constexpr int64_t kFileTimeEpoch = 11644473600;
constexpr int64_t kTicksPerSecond = 10000000;  // a FILETIME counts 100 ns

// Local time in the machine's own zone, as Windows keeps it. The zone's
// rules are asked for the year in question (GetTimeZoneInformationForYear),
// so that a past year is read by the rules it had, not by this year's.
// Windows names its zones in full ("Tokyo Standard Time") and has no
// abbreviations; such a name does not fit LocalTime::zone, and cut it would
// mislead, so the zone is named by its offset east of UTC ("+0900",
// "-0500"), which is always right and always fits.
bool machineZoneLocalTime(int64_t time, LocalTime* out) {
  if (time < -kFileTimeEpoch || time > INT64_MAX / kTicksPerSecond - kFileTimeEpoch) return false;
  const uint64_t ticks = static_cast<uint64_t>(time + kFileTimeEpoch) * kTicksPerSecond;
  FILETIME fileTime;
  fileTime.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&fileTime, &utc)) return false;  // past the year 30827
  TIME_ZONE_INFORMATION zone;
  auto convert = [&](WORD year) {
    if (!::GetTimeZoneInformationForYear(year, nullptr, &zone) &&
        ::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
      return false;
    }
    return ::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) != 0;
  };
  if (!convert(utc.wYear)) return false;
  // Around the new year the local year is another, whose rules decide.
  if (local.wYear != utc.wYear && !convert(local.wYear)) return false;

  LocalTime t;
  t.year = static_cast<int32_t>(local.wYear) - 1900;
  t.month = static_cast<int32_t>(local.wMonth) - 1;
  t.day = local.wDay;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  const int64_t east = secondsOfReading(t) - time;
  const int64_t daylightEast = -60 * (int64_t{zone.Bias} + zone.DaylightBias);
  const int64_t standardEast = -60 * (int64_t{zone.Bias} + zone.StandardBias);
  t.isDst = zone.DaylightDate.wMonth != 0 && east == daylightEast && east != standardEast ? 1 : 0;
  const int64_t minutes = (east < 0 ? -east : east) / 60;
  if (minutes >= 100 * 60) return false;  // no zone is that far
  const int64_t digits[4] = {minutes / 600, minutes / 60 % 10, minutes % 60 / 10, minutes % 10};
  t.zone[0] = east < 0 ? '-' : '+';
  for (int i = 0; i < 4; ++i) t.zone[i + 1] = static_cast<char>('0' + digits[i]);
  *out = t;
  return true;
}

}  // namespace

// TZ unset: the machine's zone, as Windows keeps it. TZ set: the value read
// here, since the C runtime of Windows reads only the names and offsets of
// a POSIX TZ and ignores its rules.
bool WindowsEnv::localTime(int64_t time, LocalTime* out) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return machineZoneLocalTime(time, out);
  PosixTimeZone zone;
  // A value that is no POSIX zone (a zone file's name, which Windows has
  // none of) is Coordinated Universal Time, as the GNU C library makes of
  // a zone it cannot find.
  if (!parsePosixTimeZone(tz, &zone)) zone = PosixTimeZone{"UTC", "", 0, 0, {}, {}};
  return posixZoneLocalTime(zone, time, out);
}

// ---- Process environment and console ------------------------------------

namespace {

// The environment as the system reads it: the wide block of Windows, each
// entry in the ANSI code page, a character the code page cannot hold as
// '?', so that an XMSG naming a directory the code page cannot spell is
// refused by the calls given it, never read by best fit as another
// directory (the C runtime's narrow environment is made so). A block that
// changed (the process set a variable) gives a new snapshot; the earlier
// ones stay, since a caller may still hold a value found in one.
struct EnvironmentSnapshot {
  std::wstring block;
  std::vector<std::string> entries;
  std::vector<const char*> pointers;
};

std::mutex environmentMutex;
std::vector<std::unique_ptr<EnvironmentSnapshot>> environmentSnapshots;

std::wstring environmentBlock() {
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings == nullptr) return std::wstring();
  const wchar_t* end = strings;
  while (*end != L'\0') end += std::wcslen(end) + 1;
  std::wstring block(strings, static_cast<size_t>(end - strings));
  ::FreeEnvironmentStringsW(strings);
  return block;
}

}  // namespace

const char* const* WindowsEnv::environment() {
  std::wstring block = environmentBlock();
  const std::lock_guard<std::mutex> hold(environmentMutex);
  if (!environmentSnapshots.empty() && environmentSnapshots.back()->block == block) {
    return environmentSnapshots.back()->pointers.data();
  }
  auto snapshot = std::make_unique<EnvironmentSnapshot>();
  for (size_t at = 0; at < block.size(); at += std::wcslen(block.c_str() + at) + 1) {
    // Windows keeps its per-drive directories as "=C:=C:\...": not variables.
    if (block[at] == L'=') continue;
    snapshot->entries.push_back(narrowName(block.c_str() + at));
  }
  for (const std::string& entry : snapshot->entries) snapshot->pointers.push_back(entry.c_str());
  snapshot->pointers.push_back(nullptr);
  snapshot->block = std::move(block);
  environmentSnapshots.push_back(std::move(snapshot));
  return environmentSnapshots.back()->pointers.data();
}

namespace {

bool isConsole(DWORD which) {
  DWORD mode;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

void writeStandardHandle(unsigned long which, const char* data, size_t len) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  size_t done = 0;
  while (done < len) {
    const DWORD want = static_cast<DWORD>(std::min(len - done, size_t{1} << 20));
    DWORD n = 0;
    // A console that cannot be written (a closed pipe) loses the text.
    if (!::WriteFile(h, data + done, want, &n, nullptr) || n == 0) return;
    done += n;
  }
}

namespace {

// A console of Windows 10 and later shows colour sequences once asked to.
// One that refuses (an older console, or one whose sequences are turned
// off) would print them as text: it counts as no terminal, so it gets the
// texts without colour and a line for each name that a terminal would
// overwrite.
bool terminalWithSequences(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  DWORD mode;
  if (!::GetConsoleMode(h, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

void WindowsEnv::writeConsole(const char* data, size_t len) {
  writeStandardHandle(STD_OUTPUT_HANDLE, data, len);
}

bool WindowsEnv::consoleIsTerminal() { return terminalWithSequences(STD_OUTPUT_HANDLE); }

bool WindowsEnv::errorConsoleIsTerminal() { return terminalWithSequences(STD_ERROR_HANDLE); }

bool WindowsEnv::consoleIsErrorConsole() {
  // A process has one console: both on it is the same terminal.
  if (isConsole(STD_OUTPUT_HANDLE) && isConsole(STD_ERROR_HANDLE)) return true;
  FileIdentity out, err;
  return identityOf(::GetStdHandle(STD_OUTPUT_HANDLE), &out) == 0 &&
         identityOf(::GetStdHandle(STD_ERROR_HANDLE), &err) == 0 && out == err;
}

int WindowsEnv::errorConsoleWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void WindowsEnv::writeErrorConsole(const char* data, size_t len) {
  writeStandardHandle(STD_ERROR_HANDLE, data, len);
}

int64_t WindowsEnv::steadyMilliseconds() { return static_cast<int64_t>(::GetTickCount64()); }

// ---- Files inside a directory opened once ------------------------------------

namespace {

// Whether `path` names the very directory the handle `dir` stands for
// (the same volume and file index).
bool pathNamesHandle(const std::wstring& path, FileHandle dir) {
  const HANDLE h = openName(path, FILE_READ_ATTRIBUTES, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileIdentity named;
  FileIdentity held;
  const bool same =
      identityOf(h, &named) == 0 && identityOf(toHandle(dir), &held) == 0 && named == held;
  ::CloseHandle(h);
  return same;
}

// A name inside an open directory, for the calls that have no relative
// form here: the directory's final path when the call begins, which must
// name the directory itself (a system that does not follow a rename of an
// open directory, as wine, hands out the name it was opened by), and the
// name joined to it. stayed() tells whether that path still names the
// directory once the call is made; a directory renamed in between may
// have let the call reach a name elsewhere.
class NameInDirectory {
 public:
  NameInDirectory(FileHandle dir, const std::string& name, const std::string& other = "") {
    if (!validHandle(dir)) {
      error_ = EBADF;
      return;
    }
    if (!isOneComponent(name) || (!other.empty() && !isOneComponent(other))) {
      error_ = EINVAL;
      return;
    }
    dir_ = dir;
    base_ = pathOfHandle(dir);
    if (base_.empty()) {
      error_ = lastError();
      if (error_ == 0) error_ = EBADF;
      return;
    }
    if (!pathNamesHandle(base_, dir)) {
      error_ = kStaleError;
      return;
    }
    if (base_.back() != L'\\') base_ += L'\\';
    // A name the code page cannot carry exactly is refused: an empty
    // conversion joined to the base would name the directory itself.
    const std::wstring wide = wideName(name);
    if (wide.empty()) {
      error_ = unmappedPath();
      return;
    }
    path_ = base_ + wide;
    if (!other.empty()) {
      const std::wstring wideOther = wideName(other);
      if (wideOther.empty()) {
        error_ = unmappedPath();
        return;
      }
      other_ = base_ + wideOther;
    }
  }
  int error() const { return error_; }
  const std::wstring& base() const { return base_; }
  const std::wstring& path() const { return path_; }
  const std::wstring& other() const { return other_; }
  bool stayed() const {
    std::wstring now = pathOfHandle(dir_);
    if (!now.empty() && now.back() != L'\\') now += L'\\';
    return now == base_ && pathNamesHandle(base_, dir_);
  }

 private:
  FileHandle dir_ = kNoFile;
  int error_ = 0;
  std::wstring base_;
  std::wstring path_;
  std::wstring other_;
};

// Closes a handle a call opened in a directory that moved meanwhile, and
// removes the file when the call created it.
int staleOpen(HANDLE h, bool created) {
  if (created) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  }
  ::CloseHandle(h);
  return kStaleError;
}

}  // namespace

int WindowsEnv::openDirectory(const std::string& path, FileHandle* dir) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  // With the right to write, so that the directory can be flushed through
  // the handle (FlushFileBuffers asks for it); a directory the process may
  // only read is opened for listing, and a flush through it then fails.
  HANDLE h = openName(wide, GENERIC_READ | GENERIC_WRITE, kShareAll, /*followLinks=*/true);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = openName(wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                 /*followLinks=*/true);
  }
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  int error = handleInformation(h, &info) ? 0 : lastError();
  if (error == 0 && !isDirectory(info.dwFileAttributes)) error = ENOTDIR;
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  *dir = fromHandle(h);
  rememberOpenedPath(*dir, wide);
  return 0;
}

int WindowsEnv::findFirstAt(FileHandle dir, const std::string& suffix, SearchHandle* search,
                            std::string* name) {
  if (!validHandle(dir)) return EBADF;
  std::wstring base = pathOfHandle(dir);
  if (base.empty()) return lastError();
  if (!pathNamesHandle(base, dir)) return kStaleError;
  std::vector<std::string> names;
  const int error = scanDirectory(base, [&](const WIN32_FIND_DATAW& data) {
    const std::string entry = narrowName(data.cFileName);
    if (!ascii::endsWithIgnoringCase(entry, suffix)) return;
    if (!leadsToRegularFile(base + L"\\" + data.cFileName, data)) return;
    names.push_back(entry);
  });
  if (error != 0) return error;
  if (pathOfHandle(dir) != base || !pathNamesHandle(base, dir)) return kStaleError;
  return searches_.open(std::move(names), search, name);
}

int WindowsEnv::openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                               FileHandle* file) {
  const NameInDirectory in(dir, name);
  if (in.error() != 0) return in.error();
  const HANDLE h = ::CreateFileW(in.path().c_str(), GENERIC_READ | GENERIC_WRITE,
                                 denyReadWrite ? kShareDenyReadWrite : kShareAll, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  if (!in.stayed()) return staleOpen(h, /*created=*/false);
  *file = fromHandle(h);
  return 0;
}

int WindowsEnv::createNewAt(FileHandle dir, const std::string& name, FileHandle* file) {
  const NameInDirectory in(dir, name);
  if (in.error() != 0) return in.error();
  // CREATE_NEW fails on any existing name, a link too, without following it.
  const HANDLE h =
      ::CreateFileW(in.path().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareDenyReadWrite,
                    nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  if (!in.stayed()) return staleOpen(h, /*created=*/true);
  *file = fromHandle(h);
  return 0;
}

int WindowsEnv::pathStateAt(FileHandle dir, const std::string& name, bool followLinks,
                            FileState* state) {
  const NameInDirectory in(dir, name);
  if (in.error() != 0) return in.error();
  const HANDLE h = openName(in.path(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, followLinks);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  FileState found;
  int error = stateOfHandle(h, followLinks, &found);
  ::CloseHandle(h);
  if (error == 0 && !in.stayed()) error = kStaleError;
  if (error == 0) *state = found;
  return error;
}

int WindowsEnv::resolvePathAt(FileHandle dir, const std::string& name, std::string* resolved,
                              FileIdentity* id) {
  const NameInDirectory in(dir, name);
  if (in.error() != 0) return in.error();
  const HANDLE h = openName(in.path(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, true);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  std::wstring widePath = finalWidePath(h);
  // A volume without final paths: the path built from the directory's,
  // which is where the name leads when the name is no link itself (a
  // link's target is known by its final path alone).
  if (widePath.empty() && !nameIsLink(in.path(), ::GetFileAttributesW(in.path().c_str()))) {
    widePath = in.path();
  }
  std::string path = widePath.empty() ? std::string() : narrowName(widePath.c_str());
  FileIdentity found;
  int error = path.empty() ? lastError() : identityOf(h, &found);
  ::CloseHandle(h);
  if (error == 0 && !in.stayed()) error = kStaleError;
  if (error == 0) {
    *resolved = std::move(path);
    *id = found;
  }
  return error;
}

// ---- Links and case inside directory handles ------------------------------

int WindowsEnv::linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                       const std::string& to) {
  const NameInDirectory source(fromDir, from);
  if (source.error() != 0) return source.error();
  const NameInDirectory target(toDir, to);
  if (target.error() != 0) return target.error();
  // CreateHardLinkW never replaces, and links a reparse point itself.
  if (!::CreateHardLinkW(target.path().c_str(), source.path().c_str(), nullptr)) {
    const DWORD error = ::GetLastError();
    // FAT32 and exFAT refuse a link as access denied: a volume that keeps
    // none says so as the refusal of a file system without links, which
    // the callers know to rename instead.
    DWORD flags = 0;
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_NOT_FOUND &&
        ::GetVolumeInformationByHandleW(toHandle(fromDir), nullptr, 0, nullptr, nullptr, &flags,
                                        nullptr, 0) &&
        (flags & FILE_SUPPORTS_HARD_LINKS) == 0) {
      return windowsErrorToErrno(ERROR_NOT_SUPPORTED);
    }
    return windowsErrorToErrno(error);
  }
  return source.stayed() && target.stayed() ? 0 : kStaleError;
}

int WindowsEnv::namesIgnoreCase(FileHandle dir, bool* ignore) {
  if (!validHandle(dir)) return EBADF;
  // Every directory is taken as blind to case: one made case-sensitive by
  // hand only has more tags left alone than it needed.
  *ignore = true;
  return 0;
}

// ---- Files held for their rename ------------------------------------------
//
// A hold asks for the right to delete and shares reading and writing but
// not deletion: a program that has the file open without delete sharing
// (the C runtime's fopen, for one) makes the open fail with a sharing
// violation, and once it is held no program can open the file so. The
// renames and deletes then go through the held handle, which no later open
// elsewhere can refuse.

namespace {

constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// FILE_INFO_BY_HANDLE_CLASS values that older headers may lack.
constexpr int kRenameInfoClass = 3;      // FileRenameInfo
constexpr int kDispositionExClass = 21;  // FileDispositionInfoEx

// Whether a SetFileInformationByHandle error says the system lacks the
// class or its flags, rather than that the step was refused.
bool classUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The layout FileRenameInfoEx and FileRenameInfo share; the first field is
// the flags of one and ReplaceIfExists of the other.
struct RenameInformation {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};

// The buffer of a rename to the absolute "\\?\" path `target` with `flags`
// in its first field.
std::vector<char> renameBuffer(const std::wstring& target, DWORD flags) {
  // The name in the form of the kernel: "\??\" in place of "\\?\".
  std::wstring name = target;
  if (name.rfind(L"\\\\?\\", 0) == 0) name[1] = L'?';
  std::vector<char> buffer(sizeof(RenameInformation) + name.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->flags = flags;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::memcpy(info->fileName, name.data(), name.size() * sizeof(WCHAR));
  return buffer;
}

DWORD setInformation(HANDLE h, int infoClass, std::vector<char>* buffer) {
  return setFileInformation(h, infoClass, buffer->data(), static_cast<DWORD>(buffer->size()));
}

DWORD renameByHandleEx(HANDLE h, const std::wstring& target, DWORD flags) {
  std::vector<char> buffer = renameBuffer(target, flags);
  return setInformation(h, kRenameInfoExClass, &buffer);
}

// Renames the file open as `h` to the absolute "\\?\" path `target`:
// FileRenameInfoEx with POSIX semantics where the system has it, else
// FileRenameInfo.
DWORD renameByHandle(HANDLE h, const std::wstring& target, bool replace) {
  constexpr DWORD kReplaceIfExists = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  std::vector<char> buffer =
      renameBuffer(target, kPosixSemantics | (replace ? kReplaceIfExists : 0));
  const DWORD error = setInformation(h, kRenameInfoExClass, &buffer);
  if (error == ERROR_SUCCESS || !classUnsupported(error)) return error;
  reinterpret_cast<RenameInformation*>(buffer.data())->flags = replace ? 1 : 0;
  return setInformation(h, kRenameInfoClass, &buffer);
}

// 0 when `path` names, itself, the very file open as `h`; kStaleError when
// it names another, or the error of the look.
int nameHolds(HANDLE h, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION held;
  if (!handleInformation(h, &held)) return lastError();
  const HANDLE named = openName(path, FILE_READ_ATTRIBUTES, kShareAll, false);
  if (named == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  const int error = handleInformation(named, &info) ? 0 : lastError();
  ::CloseHandle(named);
  if (error != 0) return error;
  const bool same = info.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                    info.nFileIndexHigh == held.nFileIndexHigh &&
                    info.nFileIndexLow == held.nFileIndexLow;
  return same ? 0 : kStaleError;
}

// Deletes the name of the file open as `h`, whose name is `path`, so that
// the name is gone at once, and closes the handle: with POSIX semantics
// where the system has them; else the file is first renamed aside through
// the handle, under a name of this process, and deleted by that name once
// the handle is closed, so that a program that still holds it open with
// delete sharing keeps only the name aside until it closes the file. (A
// mark for deletion on the held handle itself would be carried out by name
// whenever the file's last handle closes, which some systems do by the
// name the file was opened under.)
DWORD deleteByHandle(HANDLE h, const std::wstring& path) {
  struct DispositionInformationEx {
    DWORD flags;
  };
  constexpr DWORD kDelete = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  DispositionInformationEx posix = {kDelete | kPosixSemantics};
  DWORD error = setFileInformation(h, kDispositionExClass, &posix, sizeof posix);
  if (error == ERROR_SUCCESS) {
    ::CloseHandle(h);
    return ERROR_SUCCESS;
  }
  if (!classUnsupported(error)) {
    ::CloseHandle(h);
    return error;
  }
  const std::wstring aside = path + L".deleted-" + std::to_wstring(::GetCurrentProcessId());
  error = renameByHandle(h, aside, /*replace=*/false);
  ::CloseHandle(h);
  if (error != ERROR_SUCCESS) {
    // Nothing moved: the name is deleted as it stands.
    return ::DeleteFileW(path.c_str()) ? ERROR_SUCCESS : ::GetLastError();
  }
  if (::DeleteFileW(aside.c_str())) return ERROR_SUCCESS;
  error = ::GetLastError();
  // The name comes back: the file stays, as a refused delete leaves it.
  ::MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
  return error;
}

}  // namespace

int WindowsEnv::openForRename(const std::string& path, FileHandle* file) {
  const std::wstring wide = mapWindowsPath(path);
  if (wide.empty()) return unmappedPath();
  const HANDLE h = openName(wide, DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                            kShareAllButDelete, false);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  int error = handleInformation(h, &info) ? 0 : lastError();
  if (error == 0 && isDirectory(info.dwFileAttributes) && !isReparsePoint(info.dwFileAttributes)) {
    error = EISDIR;
  }
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  *file = fromHandle(h);
  return 0;
}

namespace {

// renameHeld of the held handle `h`, named `source`, to `target`, both
// absolute "\\?\" paths.
int renameHeldPath(HANDLE h, const std::wstring& source, const std::wstring& target, bool replace) {
  if (const int error = nameHolds(h, source)) return error;
  DWORD error = renameByHandle(h, target, replace);
  if (error == ERROR_ACCESS_DENIED && replace) {
    // A target another program holds open, on a system without the rename
    // of POSIX semantics: as renameReplace does, the target is renamed
    // aside first, which an open file allows, and goes once it is closed.
    const std::wstring aside = target + L".replaced-" + std::to_wstring(::GetCurrentProcessId());
    if (!::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return lastError();
    error = renameByHandle(h, target, /*replace=*/false);
    if (error != ERROR_SUCCESS) {
      ::MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
      return windowsErrorToErrno(error);
    }
    (void)deleteName(aside);
  }
  if (error != ERROR_SUCCESS) return windowsErrorToErrno(error);
  // As MOVEFILE_WRITE_THROUGH asks for the renames by name, where the file
  // system flushes through a handle without the right to write; the
  // directory flush after the swap covers the rest.
  (void)::FlushFileBuffers(h);
  return 0;
}

}  // namespace

int WindowsEnv::renameHeld(FileHandle file, const std::string& from, const std::string& to,
                           bool replace) {
  if (!validHandle(file)) return EBADF;
  const std::wstring source = mapWindowsPath(from);
  const std::wstring target = mapWindowsPath(to);
  if (source.empty() || target.empty()) return unmappedPath();
  return renameHeldPath(toHandle(file), source, target, replace);
}

int WindowsEnv::openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) {
  const NameInDirectory in(dir, name);
  if (in.error() != 0) return in.error();
  const HANDLE h = openName(in.path(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                            kShareAllButDelete, false);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info;
  int error = handleInformation(h, &info) ? 0 : lastError();
  if (error == 0 && isDirectory(info.dwFileAttributes) && !isReparsePoint(info.dwFileAttributes)) {
    error = EISDIR;
  }
  // A read-only file may be renamed, but nothing may be renamed over it,
  // nor may its back-up be deleted later: it is refused while nothing has
  // changed, with the code a replacing rename would meet.
  if (error == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    error = windowsErrorToErrno(ERROR_ACCESS_DENIED);
  }
  if (error == 0 && !in.stayed()) error = kStaleError;
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  *file = fromHandle(h);
  return 0;
}

int WindowsEnv::renameHeldAt(FileHandle file, FileHandle dir, const std::string& from,
                             const std::string& to, bool replace) {
  if (!validHandle(file)) return EBADF;
  const NameInDirectory in(dir, from, to);
  if (in.error() != 0) return in.error();
  if (const int error = renameHeldPath(toHandle(file), in.path(), in.other(), replace)) {
    return error;
  }
  return in.stayed() ? 0 : kStaleError;
}

int WindowsEnv::deleteHeld(FileHandle file, const std::string& name) {
  if (!validHandle(file)) return EBADF;
  const HANDLE h = toHandle(file);
  const std::wstring wide = mapWindowsPath(name);
  const int error = wide.empty() ? unmappedPath() : nameHolds(h, wide);
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  const DWORD refused = deleteByHandle(h, wide);
  return refused == ERROR_SUCCESS ? 0 : windowsErrorToErrno(refused);
}

int WindowsEnv::deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) {
  if (!validHandle(file)) return EBADF;
  const HANDLE h = toHandle(file);
  const NameInDirectory in(dir, name);
  int error = in.error() != 0 ? in.error() : nameHolds(h, in.path());
  // The directory's name must still lead to the directory held, or the
  // name joined to it could be another directory's.
  if (error == 0 && !in.stayed()) error = kStaleError;
  if (error != 0) {
    ::CloseHandle(h);
    return error;
  }
  const DWORD refused = deleteByHandle(h, in.path());
  return refused == ERROR_SUCCESS ? 0 : windowsErrorToErrno(refused);
}

void WindowsEnv::waitMilliseconds(int milliseconds) {
  ::Sleep(static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds));
}

}  // namespace winnow
