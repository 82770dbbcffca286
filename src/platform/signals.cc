// The signals of a run on Linux: SIGPIPE and SIGXFSZ are ignored, and SIGINT, SIGTERM
// and SIGHUP are noted by a handler instead of ending the process (a
// second one ends it).
#include <signal.h>

#include "platform/env_posix.h"

namespace winnow {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t stopSignalsSeen = 0;

void onStopSignal(int signo) {
  if (stopSignalsSeen == 0) {
    stopSignalsSeen = 1;
    return;
  }
  // The second one asks again: the signal's own action ends the process.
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
