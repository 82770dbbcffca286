// The entry point of winnow.
#include <cstdio>

#include "run/run_driver.h"

int main(int argc, char** argv) {
  // Every line and partial line shows at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return winnow::runWinnow(argc, argv);
}
