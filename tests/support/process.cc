// Test support: temporary directories, running programs, whole files.
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace winnow::testing {

namespace {

void drain(int fd, std::string* into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& dir, const std::map<std::string, std::string>& setEnv,
                  bool closedStdout) {
  // Standard error goes to a temporary file so that a full pipe can never
  // block the child while we read standard output.
  int outPipe[2];
  if (pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
  if (closedStdout) {
    // Closed before the fork, so no process ever holds the reading end.
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  char errName[] = "/tmp/winnow-stderr-XXXXXX";
  int errFd = mkstemp(errName);
  if (errFd < 0) throw std::runtime_error("mkstemp failed");
  unlink(errName);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (closedStdout) ::signal(SIGPIPE, SIG_DFL);
    dup2(outPipe[1], 1);
    dup2(errFd, 2);
    if (outPipe[0] >= 0) close(outPipe[0]);
    close(outPipe[1]);
    close(errFd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    applyConsoleDefaults();
    for (const auto& [name, value] : setEnv) {
      if (value == kUnset) {
        unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  ProcessResult result;
  if (outPipe[0] >= 0) {
    drain(outPipe[0], &result.out);
    close(outPipe[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  lseek(errFd, 0, SEEK_SET);
  drain(errFd, &result.err);
  close(errFd);
  return result;
}

}  // namespace

void applyConsoleDefaults() {
  ::setenv("FORCE_COLOR", "1", 1);
  for (const char* name : {"CLICOLOR_FORCE", "LC_ALL", "LC_CTYPE", "LANG", "TERM"}) unsetenv(name);
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir,
                         const std::map<std::string, std::string>& setEnv) {
  return run(program, args, dir, setEnv, false);
}

ProcessResult runProgramWithClosedStdout(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& dir,
                                         const std::map<std::string, std::string>& setEnv) {
  return run(program, args, dir, setEnv, true);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace winnow::testing
