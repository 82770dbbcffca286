// The entry point of winnow.
#include <cstdio>

#include "platform/console.h"
#include "platform/env.h"
#include "run/run_driver.h"

int main(int argc, char** argv) {
  // A console that goes away (`winnow | head`, a pager quit early) must not
  // end the run midway: its lines are lost, the run goes on. A write beyond
  // the file-size limit (ulimit -f) fails and is reported with the file's
  // name instead of ending the process without a word.
  winnow::env()->ignoreBrokenPipe();
  winnow::env()->ignoreFileSizeLimitSignal();
  // Every line and partial line shows at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const int code = winnow::runWinnow(argc, argv);
  // A terminal that got colour is left with its colours reset.
  winnow::consoleFinish();
  return code;
}
