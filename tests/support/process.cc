// Test support: temporary directories, running programs, whole files.
#include "support/process.h"
#include "support/process_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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

// In a forked child: the console's defaults and `setEnv`, then `program`.
[[noreturn]] void execInDirectory(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir,
                                  const std::map<std::string, std::string>& setEnv) {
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

}  // namespace

ProcessResult runChild(const std::string& program, const std::vector<std::string>& args,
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
    execInDirectory(program, args, dir, setEnv);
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

PseudoTerminal::PseudoTerminal() {
  // 80 columns, as most terminals start; no translation of line feeds, so
  // the bytes read are the bytes written.
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 80;
  if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  struct termios raw;
  if (tcgetattr(slave_, &raw) != 0) throw std::runtime_error("tcgetattr failed");
  cfmakeraw(&raw);
  if (tcsetattr(slave_, TCSANOW, &raw) != 0) throw std::runtime_error("tcsetattr failed");
}

PseudoTerminal::~PseudoTerminal() {
  closeSlave();
  if (master_ >= 0) close(master_);
}

void PseudoTerminal::closeSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

std::string PseudoTerminal::readAll() {
  closeSlave();
  std::string text;
  char buf[4096];
  // EIO once every holder of the other end has closed it.
  for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) != 0;) {
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  return text;
}

ProcessResult runProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& dir, TerminalUse use,
                                   const std::map<std::string, std::string>& setEnv) {
  PseudoTerminal pty;
  const int master = pty.master();
  const int slave = pty.slave();
  int outPipe[2] = {-1, -1};
  if (use == TerminalUse::kStandardErrorOnly && pipe(outPipe) != 0)
    throw std::runtime_error("pipe failed");

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(use == TerminalUse::kStandardErrorOnly ? outPipe[1] : slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    if (outPipe[0] >= 0) close(outPipe[0]);
    if (outPipe[1] >= 0) close(outPipe[1]);
    execInDirectory(program, args, dir, setEnv);
  }
  pty.closeSlave();
  if (outPipe[1] >= 0) close(outPipe[1]);
  ProcessResult result;
  std::string& terminal = use == TerminalUse::kStandardErrorOnly ? result.err : result.out;
  // Both are read as they come, so that neither can fill up and hold the
  // program. The terminal reads EIO once the program has closed it.
  struct pollfd fds[2] = {{master, POLLIN, 0}, {outPipe[0], POLLIN, 0}};
  int open = outPipe[0] >= 0 ? 2 : 1;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? terminal : result.out).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (i == 1) close(fds[i].fd);  // the terminal's own end closes with it
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
