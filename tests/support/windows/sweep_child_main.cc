// winnow-sweep-child DIR: the child of a sweep run on Windows. Reads the
// plan that startChild left beside DIR and does what a forked child does
// on POSIX (runChildHere): one run of Winnow under a FaultEnv in DIR, its
// report written beside DIR.
#include <cstdio>
#include <exception>

#include "support/sweep_run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: winnow-sweep-child DIR\n");
    return 125;
  }
  try {
    const winnow::testing::ChildPlan plan = winnow::testing::readChildPlan(argv[1]);
    winnow::testing::runChildHere(argv[1], plan);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "winnow-sweep-child: %s\n", e.what());
    return 125;
  }
}
