// The progress line: where it is shown, what it says, and that it never
// touches standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/progress.h"
#include "testing/fault_env.h"

namespace winnow {
namespace {

// Standard error captured, a terminal or not, shared with standard output
// or not; a clock that moves only when told.
class TerminalEnv : public FaultEnv {
 public:
  TerminalEnv() { captureConsole(true); }
  bool errorConsoleIsTerminal() override { return errorTerminal; }
  bool consoleIsErrorConsole() override { return shared; }
  int errorConsoleWidth() override { return width; }
  void writeErrorConsole(const char* data, size_t len) override { error.append(data, len); }
  int64_t steadyMilliseconds() override { return clock; }

  bool errorTerminal = true;
  bool shared = false;
  int width = 80;
  int64_t clock = 1000;
  std::string error;
};

TEST(ProgressLine, IsShownOnlyOnATerminalThatTheDetailDoesNotGoTo) {
  struct Case {
    bool errorTerminal, shared, detail;
    std::vector<std::string> environment;
    bool shown;
  } cases[] = {
      {true, false, true, {}, true},     // standard output redirected
      {true, true, false, {}, true},     // quiet on the terminal
      {true, true, true, {}, false},     // the per-user lines show the way
      {false, false, false, {}, false},  // standard error a pipe or a file
      {true, false, false, {"TERM=dumb"}, false},
      {true, false, false, {"TERM=xterm"}, true},
  };
  TerminalEnv fake;
  ScopedEnv scoped(&fake);
  for (const Case& c : cases) {
    fake.errorTerminal = c.errorTerminal;
    fake.shared = c.shared;
    fake.setEnvironment(c.environment);
    fake.error.clear();
    {
      ProgressLine line("users read", c.detail);
      EXPECT_EQ(line.shown(), c.shown);
      EXPECT_EQ(ProgressLine::current(), c.shown ? &line : nullptr);
      progressTotal(10);
      progressPhase("packing");
    }
    EXPECT_EQ(ProgressLine::current(), nullptr);
    EXPECT_EQ(fake.error.empty(), !c.shown);
  }
}

TEST(ProgressLine, DrawsAfterTheCursorRefreshesByTheClockAndErases) {
  TerminalEnv fake;
  ScopedEnv scoped(&fake);
  fake.setEnvironment({});
  std::string expected;
  {
    ProgressLine line("users read", false);
    progressTotal(1000000);
    progressPhase("packing");
    expected += "\33[K0 of 1,000,000 users read, packing\33[34D";
    EXPECT_EQ(fake.error, expected);
    // Counted often, drawn only once a quarter of a second has gone.
    for (uint64_t n = 1; n <= 5000; ++n) progressCount(n);
    EXPECT_EQ(fake.error, expected);
    fake.clock += 250;
    for (uint64_t n = 5001; n <= 9000; ++n) progressCount(n);
    expected += "\33[K5,121 of 1,000,000 users read, packing\33[38D";
    EXPECT_EQ(fake.error, expected);
    EXPECT_EQ(line.text(), "9,000 of 1,000,000 users read, packing");
    EXPECT_TRUE(progressLineTakenOff());
    EXPECT_FALSE(progressLineTakenOff());
    line.setPhase("packing");  // drawn again
    expected += "\33[K9,000 of 1,000,000 users read, packing\33[38D";
    // Standard output is another file: its writes leave the line alone.
    consolePrintf("a line\n");
    EXPECT_EQ(fake.error, expected);
    progressErase();
    expected += "\33[K";
    EXPECT_EQ(fake.error, expected);
    EXPECT_FALSE(progressLineTakenOff());
    progressPhase("after the end");  // nothing more is drawn
  }
  EXPECT_EQ(fake.error, expected);
  EXPECT_EQ(fake.consoleText(), "a line\n");
}

TEST(ProgressLine, OnASharedTerminalMakesWayForTheConsoleAndFitsTheWidth) {
  TerminalEnv fake;
  ScopedEnv scoped(&fake);
  fake.setEnvironment({"NO_COLOR=1"});
  resetConsoleColourDecision();
  fake.shared = true;
  fake.width = 40;  // 40 - 1 - 16 columns left after "Working..."
  ProgressLine line("users read", false);
  progressTotal(1000000);
  progressPhase("packing");
  std::string expected = "\33[K0 of 1,000,000 users re\33[23D";
  EXPECT_EQ(fake.error, expected);
  consolePrintf("Error 5 reading \"Users\"\n");
  expected += "\33[K";
  EXPECT_EQ(fake.error, expected);
  EXPECT_EQ(fake.consoleText(), "Error 5 reading \"Users\"\n");
  progressPhase("swapping the files");
  expected += "\33[K0 of 1,000,000 users re\33[23D";
  EXPECT_EQ(fake.error, expected);
  resetConsoleColourDecision();
}

}  // namespace
}  // namespace winnow
