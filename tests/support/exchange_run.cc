// Test support: a run with two names exchanged under it (see exchange_run.h).
#include "support/exchange_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace winnow::testing {

namespace {

// renameat2's flag, for C libraries without the wrapper or the name.
constexpr unsigned kRenameExchange = 2;

void readSome(int fd, std::string* into, bool* open) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    *open = false;
  }
}

// Whether the events read from the inotify descriptor hold one the point
// picks.
bool eventCame(int watch, const ExchangePoint& point) {
  alignas(struct inotify_event) char buf[16384];
  const ssize_t n = ::read(watch, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    if ((event->mask & point.mask) == 0 || event->len == 0) continue;
    if (point.matches(std::string_view(event->name))) return true;
  }
  return false;
}

}  // namespace

bool exchangeNames(const std::string& first, const std::string& second) {
  return ::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(),
                   kRenameExchange) == 0;
}

ExchangeRun runExchanging(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, const std::map<std::string, std::string>& setEnv,
                          const ExchangePoint& point, const std::string& first,
                          const std::string& second) {
  ExchangeRun run;
  // Watching before the program starts, so that no event is missed.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, point.watched.c_str(), point.mask) < 0) {
    if (watch >= 0) ::close(watch);
    return run;
  }
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(watch);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0) _exit(126);
    applyConsoleDefaults();
    for (const auto& [name, value] : setEnv) {
      if (value == kUnset) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  bool outOpen = true;
  bool errOpen = true;
  bool watching = true;
  while (outOpen || errOpen) {
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {watch, POLLIN, 0}};
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    if (!watching) fds[2].fd = -1;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watching && (fds[2].revents & POLLIN) != 0 && eventCame(watch, point)) {
      watching = false;
      // Stopped for certain before the names change, then let go on.
      ::kill(pid, SIGSTOP);
      int status = 0;
      ::waitpid(pid, &status, WUNTRACED);
      run.exchanged = exchangeNames(first, second);
      ::kill(pid, SIGCONT);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) readSome(out[0], &run.result.out, &outOpen);
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) readSome(err[0], &run.result.err, &errOpen);
  }
  ::close(out[0]);
  ::close(err[0]);
  ::close(watch);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace winnow::testing
