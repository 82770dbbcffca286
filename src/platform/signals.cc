// The signals of a run on Linux: SIGPIPE and SIGXFSZ are ignored, and SIGINT, SIGTERM
// and SIGHUP are noted by a handler instead of ending the process (a
// second one ends it). The handler says what a signal does with the lines
// the run has set for the moment (setStopSignalLines).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/env_posix.h"
#include "platform/progress.h"

namespace winnow {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t stopSignalsSeen = 0;

std::atomic<const char*> firstLine{nullptr};
std::atomic<const char*> secondLine{nullptr};
// Standard error is a terminal other than standard output: the lines go
// there too.
volatile sig_atomic_t alsoToStandardError = 0;

static_assert(std::atomic<const char*>::is_always_lock_free);

// Only calls that are safe in a signal's handler: poll, write and strlen.
// A console that cannot take the text now (a pipe whose reader stopped
// reading) does not get it: the handler must never wait, or a second
// signal could not end the run at once.
void writeAll(int fd, const char* text, size_t len) {
  struct pollfd ready = {fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
  while (len > 0) {
    const ssize_t n = ::write(fd, text, len);
    if (n <= 0) return;  // a console that is gone loses the line
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void say(const char* line) {
  if (line == nullptr) return;
  // A progress line makes way; the run draws it again.
  if (progressLineTakenOff()) writeAll(STDERR_FILENO, "\33[K", 3);
  const size_t len = std::strlen(line);
  writeAll(STDOUT_FILENO, line, len);
  if (alsoToStandardError != 0) writeAll(STDERR_FILENO, line, len);
}

void onStopSignal(int signo) {
  const int saved = errno;
  if (stopSignalsSeen == 0) {
    stopSignalsSeen = 1;
    say(firstLine.load());
    errno = saved;
    return;
  }
  // The second one asks again: the signal's own action ends the process,
  // with the terminal's colours reset as the end of a run resets them.
  say(secondLine.load());
  if (consoleNeedsColourReset()) writeAll(STDOUT_FILENO, "\33[0m", 4);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  raise(signo);
}

}  // namespace

void PosixEnv::catchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : kStopSignals) sigaddset(&action.sa_mask, signo);
  // Calls under way go on where they were; the run looks at the note
  // between its steps.
  action.sa_flags = SA_RESTART;
  for (int signo : kStopSignals) sigaction(signo, &action, nullptr);
}

bool PosixEnv::stopRequested() { return stopSignalsSeen != 0; }

void PosixEnv::setStopSignalLines(const char* first, const char* second) {
  alsoToStandardError = errorConsoleIsTerminal() && !consoleIsErrorConsole() ? 1 : 0;
  firstLine.store(first);
  secondLine.store(second);
}

void PosixEnv::ignoreBrokenPipe() {
  // With SIGPIPE ignored, a write to a pipe without a reader fails with
  // EPIPE, which writeConsole drops, instead of ending the process midway.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void PosixEnv::ignoreFileSizeLimitSignal() {
  // With SIGXFSZ ignored, a write beyond the limit (ulimit -f) stops short
  // and the next one fails with EFBIG, which the writer reports.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace winnow
