// winnow-undo: puts the board back as it was before the last pack.
#include <cstdio>

#include "platform/console.h"
#include "platform/env.h"
#include "tools/undo.h"

int main(int argc, char** argv) {
  winnow::env()->ignoreBrokenPipe();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int code = winnow::undo::runUndo(argc, argv);
  winnow::consoleFinish();  // a terminal that got colour has it reset
  return code;
}
