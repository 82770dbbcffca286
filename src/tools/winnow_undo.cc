// winnow-undo: puts the board back as it was before the last pack.
//
//   winnow-undo [--check]   see undo.h
//   winnow-undo --help      the usage, on standard output; exit 0
//   winnow-undo --version   "winnow-undo 0.10"; exit 0
//
// Any other argument is a usage error: the usage, exit 2, nothing looked at.
#include <cstdio>

#include "platform/console.h"
#include "platform/env.h"
#include "tools/undo.h"

int main(int argc, char** argv) {
  winnow::env()->ignoreBrokenPipe();
  // A write past the file-size limit (ulimit -f) fails with a line instead
  // of ending the undo without one.
  winnow::env()->ignoreFileSizeLimitSignal();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int code = winnow::undo::runUndo(argc, argv);
  winnow::consoleFinish();  // a terminal that got colour has it reset
  return code;
}
