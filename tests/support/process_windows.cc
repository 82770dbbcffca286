// Test support on Windows: running programs with CreateProcessW, whole
// files and listings as on POSIX (process.cc). Windows has no
// pseudo-terminal the tests could read: those helpers throw.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <stdexcept>

#include "support/process.h"
#include "support/process_child.h"
#include "support/windows_process.h"

extern char** _environ;

namespace winnow::testing {
namespace {

// Through the ANSI code page, in which the child's C runtime hands its
// arguments and environment back as bytes.
std::wstring wide(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int n =
      ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  return text;
}

// One argument as the C runtime of the child splits its command line
// again: quoted, with backslashes doubled before a quote.
void appendQuoted(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void setVariable(std::vector<std::string>* environment, const std::string& name,
                 const char* value) {
  environment->erase(std::remove_if(environment->begin(), environment->end(),
                                    [&](const std::string& e) { return nameOf(e) == name; }),
                     environment->end());
  if (value != nullptr) environment->push_back(name + "=" + value);
}

void applyConsoleDefaultsTo(std::vector<std::string>* environment) {
  setVariable(environment, "FORCE_COLOR", "1");
  for (const char* name : {"CLICOLOR_FORCE", "LC_ALL", "LC_CTYPE", "LANG", "TERM"}) {
    setVariable(environment, name, nullptr);
  }
}

std::string drain(HANDLE h) {
  std::string text;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  return text;
}

}  // namespace

ProcessResult runChild(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::map<std::string, std::string>& setEnv,
                       bool closedStdout) {
  std::vector<std::string> environment = currentEnvironment();
  applyConsoleDefaultsTo(&environment);
  for (const auto& [name, value] : setEnv) {
    setVariable(&environment, name, value == kUnset ? nullptr : value.c_str());
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  if (closedStdout) {
    ::CloseHandle(outRead);
    outRead = nullptr;
  }
  // Standard error goes to a temporary file, so that a full pipe can never
  // hold the child while standard output is read.
  wchar_t tempDir[MAX_PATH + 1];
  wchar_t tempName[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH + 1, tempDir) == 0 ||
      ::GetTempFileNameW(tempDir, L"wer", 0, tempName) == 0) {
    throw std::runtime_error("GetTempFileName failed");
  }
  const HANDLE errFile = ::CreateFileW(tempName, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       &inherit, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (errFile == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot create the standard error file");

  const intptr_t process =
      startWindowsProgram(program, args, dir, environment, reinterpret_cast<intptr_t>(outWrite),
                          reinterpret_cast<intptr_t>(errFile));
  ::CloseHandle(outWrite);
  ProcessResult result;
  if (outRead != nullptr) {
    result.out = drain(outRead);
    ::CloseHandle(outRead);
  }
  result.exitCode = waitWindowsProgram(process);
  ::SetFilePointer(errFile, 0, nullptr, FILE_BEGIN);
  result.err = drain(errFile);
  ::CloseHandle(errFile);
  return result;
}

intptr_t startWindowsProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, const std::vector<std::string>& environment,
                             intptr_t out, intptr_t err) {
  // A program named without ".exe" (as the tests name the tools) is the
  // ".exe" of that name.
  std::wstring program16 = wide(program);
  if (::GetFileAttributesW(program16.c_str()) == INVALID_FILE_ATTRIBUTES) program16 += L".exe";
  std::wstring line;
  appendQuoted(&line, program16);
  for (const std::string& a : args) appendQuoted(&line, wide(a));
  std::wstring block;
  for (const std::string& e : environment) {
    block += wide(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = reinterpret_cast<HANDLE>(out);
  startup.hStdError = reinterpret_cast<HANDLE>(err);
  PROCESS_INFORMATION info = {};
  // One start at a time, and a start that fails with ERROR_INTERNAL_ERROR
  // tried again: wine fails CreateProcessW so now and then while many
  // processes start at once.
  static std::mutex starting;
  std::lock_guard<std::mutex> lock(starting);
  const std::wstring dir16 = wide(dir);
  // Handles are inherited only where standard handles are given: the C
  // runtime makes every file it opens inheritable, and a child of one
  // thread would otherwise hold the files another thread has open.
  const BOOL inherit = out != 0 || err != 0;
  if (!inherit) startup.dwFlags = 0;
  for (int attempt = 0;; ++attempt) {
    if (::CreateProcessW(program16.c_str(), line.data(), nullptr, nullptr, inherit,
                         CREATE_UNICODE_ENVIRONMENT, block.data(),
                         dir16.empty() ? nullptr : dir16.c_str(), &startup, &info)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 50) {
      throw std::runtime_error("cannot start " + program + " (Windows error " +
                               std::to_string(error) + ")");
    }
    ::Sleep(20);
  }
  ::CloseHandle(info.hThread);
  return reinterpret_cast<intptr_t>(info.hProcess);
}

int waitWindowsProgram(intptr_t process) {
  const HANDLE h = reinterpret_cast<HANDLE>(process);
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  const bool got = ::GetExitCodeProcess(h, &code) != 0;
  ::CloseHandle(h);
  // An exit code of a program is its low byte, as on POSIX; anything
  // larger is the status of a process ended from outside.
  if (!got || code > 255) return -1;
  return static_cast<int>(code);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = _environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string testProgramDirectory() {
  wchar_t path[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, 32768);
  return std::filesystem::path(std::wstring(path, n)).parent_path().string();
}

PseudoTerminal::PseudoTerminal() {
  throw std::runtime_error("Windows has no pseudo-terminal to read");
}
PseudoTerminal::~PseudoTerminal() = default;
void PseudoTerminal::closeSlave() {}
std::string PseudoTerminal::readAll() { return std::string(); }

ProcessResult runProgramOnTerminal(const std::string&, const std::vector<std::string>&,
                                   const std::string&, TerminalUse,
                                   const std::map<std::string, std::string>&) {
  throw std::runtime_error("Windows has no pseudo-terminal to read");
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace winnow::testing
