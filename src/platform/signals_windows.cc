// The stop signals of a run on Windows: Ctrl-C, Ctrl-Break and the closing
// of the console come through SetConsoleCtrlHandler. The first is noted
// instead of ending the process; a second Ctrl-C or Ctrl-Break ends it as
// the key would have. Windows runs the handler on a thread of its own, so
// a line said from it never holds up the run. The log-off and shut-down
// events reach services only: a console program such as this one is ended
// by Windows at log-off or shut-down without a word, like a run that loses
// its power, which the journal lets the next run finish.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/console.h"
#include "platform/env_windows.h"
#include "platform/progress.h"

namespace winnow {
namespace {

std::atomic<int> stopSignalsSeen{0};
std::atomic<const char*> firstLine{nullptr};
std::atomic<const char*> secondLine{nullptr};
std::atomic<bool> alsoToStandardError{false};

void writeAll(DWORD which, const char* text, size_t len) { writeStandardHandle(which, text, len); }

void say(const char* line) {
  if (line == nullptr) return;
  if (progressLineTakenOff()) writeAll(STD_ERROR_HANDLE, "\33[K", 3);
  const size_t len = std::strlen(line);
  writeAll(STD_OUTPUT_HANDLE, line, len);
  if (alsoToStandardError.load()) writeAll(STD_ERROR_HANDLE, line, len);
}

BOOL WINAPI onControl(DWORD event) {
  if (stopSignalsSeen.fetch_add(1) == 0) {
    say(firstLine.load());
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The console is going away, and Windows ends the process once this
    // handler returns: it waits, so the run gets the time Windows allows
    // (some seconds) to stop cleanly or to finish its commit.
    ::Sleep(INFINITE);
    return TRUE;
  }
  say(secondLine.load());
  if (consoleNeedsColourReset()) writeAll(STD_OUTPUT_HANDLE, "\33[0m", 4);
  // The next handler is the default one, which ends the process with
  // STATUS_CONTROL_C_EXIT.
  return FALSE;
}

}  // namespace

// Without the handler (a process that may not set one) the keys end the
// run at once, as they do before the run asks: nothing else can be done.
void WindowsEnv::catchStopSignals() { (void)::SetConsoleCtrlHandler(onControl, TRUE); }

bool WindowsEnv::stopRequested() { return stopSignalsSeen.load() != 0; }

void WindowsEnv::setStopSignalLines(const char* first, const char* second) {
  alsoToStandardError.store(errorConsoleIsTerminal() && !consoleIsErrorConsole());
  firstLine.store(first);
  secondLine.store(second);
}

// A write to a pipe without a reader fails (ERROR_NO_DATA) on Windows; no
// signal ends the process, so there is nothing to set.
void WindowsEnv::ignoreBrokenPipe() {}

}  // namespace winnow
