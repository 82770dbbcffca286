// winnow-undo: puts the board back as it was before the last pack.
#include <cstdio>

#include "platform/env.h"
#include "tools/undo.h"

int main(int argc, char** argv) {
  winnow::env()->ignoreBrokenPipe();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return winnow::undo::runUndo(argc, argv);
}
