// The console writer: the colour filter, the "NO_COLOR" decision, and the
// printable form of texts taken from user records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/console.h"
#include "testing/fault_env.h"

namespace winnow {
namespace {

TEST(StripColourSequences, RemovesColoursAndKeepsEverythingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\33[1;33;44mWinnow\33[40m 0.10", "Winnow 0.10"},
      {"\rname.LMR\33[K", "\rname.LMR\33[K"},  // the line erase stays
      {"\33[0m", ""},
      {"\33[m", ""},
      {"a\33[5;31m(%d)\33[0mb", "a(%d)b"},
      {"\33", "\33"},                 // a lone escape at the end
      {"\33[12", "\33[12"},           // unfinished sequence
      {"\33[1;2Hx", "\33[1;2Hx"},     // not a colour sequence
      {"plain\n", "plain\n"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    s.resize(stripColourSequences(s.data(), s.size()));
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(ConsoleColours, NoColorIsLookedUpOnceUntilReset) {
  FaultEnv fault;
  fault.captureConsole(true);
  ScopedEnv scoped(&fault);
  struct Step {
    const char* environment;  // nullptr: no NO_COLOR
    bool reset;               // forget the decision before the write
    std::string printed;
  } steps[] = {
      {"NO_COLOR=1", true, "plain"},
      {nullptr, false, "plain"},  // unset later: still decided
      {nullptr, true, "\33[1;33mplain"},
      {"NO_COLOR=1", false, "\33[1;33mplain"},
      {"NO_COLOR=", true, "\33[1;33mplain"},  // empty counts as absent
      {"NO_COLOR=yes", true, "plain"},
  };
  for (const Step& step : steps) {
    if (step.environment != nullptr) {
      fault.setEnvironment({step.environment});
    } else {
      fault.setEnvironment({});
    }
    if (step.reset) resetConsoleColourDecision();
    fault.clearConsole();
    consolePrintf("\33[1;33mplain");
    EXPECT_EQ(fault.consoleText(), step.printed)
        << (step.environment ? step.environment : "unset") << (step.reset ? " reset" : "");
  }
  resetConsoleColourDecision();
}

TEST(FormatPrintable, ShowsControlBytesInCaretFormAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Jane Doe", "Jane Doe"},
      {"", ""},
      {"\33[8m", "^[[8m"},
      {"\33[2J\33[H", "^[[2J^[[H"},
      {"a\rb", "a^Mb"},
      {"line\n", "line^J"},
      {"\t", "^I"},
      {"\x01\x1F", "^A^_"},
      {std::string("\0x", 2), "^@x"},
      {"del\x7F", "del^?"},
      {"caf\xE9 \x80\xFF", "caf\xE9 \x80\xFF"},  // bytes 128 to 255 as they are
      {"^[ stays", "^[ stays"},
  };
  for (const Case& c : cases) {
    char out[64];
    const size_t n = formatPrintable(c.in, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
    const PrintableText shown(c.in);
    EXPECT_EQ(std::string(shown.view()), c.out) << c.in;
    EXPECT_EQ(shown.length(), static_cast<int>(c.out.size())) << c.in;
  }
}

TEST(FormatPrintable, NeverWritesPastItsBufferNorSplitsACaretPair) {
  struct Case {
    std::string in;
    size_t capacity;
    std::string out;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"a\33b", 2, "a"},  // "^[" would not fit whole
      {"a\33b", 3, "a^["},
      {"\r\r", 3, "^M"},
  };
  for (const Case& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof out);
    const size_t n = formatPrintable(c.in, out, c.capacity);
    EXPECT_EQ(std::string(out, n), c.out) << c.capacity;
    for (size_t i = n; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << c.capacity;
  }
}

TEST(PrintableText, CleanTextIsNotCopiedAndLongTextIsCut) {
  const std::string clean = "Plain Name";
  const PrintableText shown(clean);
  EXPECT_EQ(shown.data(), clean.data());
  const std::string controls(PrintableText::kMaxText + 10, '\33');
  const PrintableText cut(controls);
  std::string expected;
  for (size_t i = 0; i < PrintableText::kMaxText; ++i) expected += "^[";
  EXPECT_EQ(std::string(cut.view()), expected);
}

}  // namespace
}  // namespace winnow
