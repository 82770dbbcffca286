// The console writer: the colour filter, the colour decision, and the
// printable form of texts taken from user records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
      {"\33", "\33"},              // a lone escape at the end
      {"\33[12", "\33[12"},        // unfinished sequence
      {"\33[1;2Hx", "\33[1;2Hx"},  // not a colour sequence
      {"plain\n", "plain\n"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    s.resize(stripColourSequences(s.data(), s.size()));
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// A captured console that answers as a terminal when told to.
class ConsoleEnv : public FaultEnv {
 public:
  ConsoleEnv() { captureConsole(true); }
  bool consoleIsTerminal() override { return terminal; }
  bool terminal = false;
};

TEST(ConsoleColours, NoColorIsLookedUpOnceUntilReset) {
  ConsoleEnv fault;
  fault.terminal = true;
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

// Where colour goes: a terminal unless TERM is "dumb"; a pipe or a file
// only when forced; nowhere with NO_COLOR. Only a terminal that got colour
// is reset at the end.
TEST(ConsoleColours, TerminalForcedOrOff) {
  ConsoleEnv fault;
  ScopedEnv scoped(&fault);
  const std::string coloured = "\33[1;33mplain\33[K\n";
  const std::string plain = "plain\33[K\n";
  struct Case {
    bool terminal;
    std::vector<std::string> environment;
    std::string printed;  // consoleFinish included
  } cases[] = {
      {true, {}, coloured + "\33[0m"},
      {true, {"TERM=xterm-256color"}, coloured + "\33[0m"},
      {true, {"TERM=dumb"}, plain},
      {true, {"TERM=dumb", "FORCE_COLOR=1"}, coloured + "\33[0m"},
      {true, {"NO_COLOR=1", "FORCE_COLOR=1"}, plain},
      {false, {}, plain},
      {false, {"TERM=xterm"}, plain},
      {false, {"CLICOLOR_FORCE=1"}, coloured},
      {false, {"FORCE_COLOR=1"}, coloured},
      {false, {"FORCE_COLOR="}, plain},  // empty counts as absent
      {false, {"CLICOLOR_FORCE=1", "NO_COLOR=1"}, plain},
      {false, {"force_color=1"}, plain},  // names are matched exactly
  };
  for (const Case& c : cases) {
    std::string what = c.terminal ? "terminal" : "pipe";
    for (const std::string& e : c.environment) what += " " + e;
    fault.terminal = c.terminal;
    fault.setEnvironment(c.environment);
    resetConsoleColourDecision();
    fault.clearConsole();
    consolePrintf("\33[1;33mplain\33[K\n");
    EXPECT_EQ(consoleNeedsColourReset(), c.printed.size() > coloured.size()) << what;
    consoleFinish();
    consoleFinish();  // once only
    EXPECT_EQ(fault.consoleText(), c.printed) << what;
  }
  resetConsoleColourDecision();
}

TEST(FormatPrintable, ShowsControlBytesInCaretFormAndKeepsTheRest) {
  struct Case {
    std::string in, bytes, utf8;  // utf8 empty: as bytes
  } cases[] = {
      {"Jane Doe", "Jane Doe", ""},
      {"", "", ""},
      {"\33[8m", "^[[8m", ""},
      {"\33[2J\33[H", "^[[2J^[[H", ""},
      {"a\rb", "a^Mb", ""},
      {"line\n", "line^J", ""},
      {"\t", "^I", ""},
      {"\x01\x1F", "^A^_", ""},
      {std::string("\0x", 2), "^@x", ""},
      {"del\x7F", "del^?", ""},
      // Bytes 128 to 255: as they are, or their code page 437 characters.
      {"Caf\x82 \x80\xFF", "Caf\x82 \x80\xFF", "Caf\u00E9 \u00C7\u00A0"},
      {"M\x81ller \xA4\xE1", "M\x81ller \xA4\xE1", "M\u00FCller \u00F1\u00DF"},
      {"\xC9\xCD\xBB\x1B", "\xC9\xCD\xBB^[", "\u2554\u2550\u2557^["},
      {"^[ stays", "^[ stays", ""},
  };
  ConsoleEnv fault;
  ScopedEnv scoped(&fault);
  for (const bool utf8 : {false, true}) {
    fault.setEnvironment({utf8 ? "LANG=C.UTF-8" : "LANG=C"});
    resetConsoleColourDecision();
    for (const Case& c : cases) {
      const std::string expected = utf8 && !c.utf8.empty() ? c.utf8 : c.bytes;
      char out[64];
      const size_t n = formatPrintable(c.in, out, sizeof out, utf8);
      EXPECT_EQ(std::string(out, n), expected) << c.in;
      const PrintableText shown(c.in);
      EXPECT_EQ(std::string(shown.view()), expected) << c.in;
      EXPECT_EQ(shown.length(), static_cast<int>(expected.size())) << c.in;
      EXPECT_EQ(printableForm(c.in), expected) << c.in;
    }
  }
  resetConsoleColourDecision();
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
      {"a\x82", 2, "a"},  // the two bytes of its UTF-8 form would not fit
      {"a\x82", 3, "a\xC3\xA9"},
      {"\xCD", 2, ""},  // three bytes
  };
  for (const Case& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof out);
    const size_t n = formatPrintable(c.in, out, c.capacity, /*utf8=*/true);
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
  // The widest form of every byte fits the buffer.
  ConsoleEnv fault;
  ScopedEnv scoped(&fault);
  fault.setEnvironment({"LC_ALL=en_US.UTF-8"});
  resetConsoleColourDecision();
  const std::string boxes(PrintableText::kMaxText + 10, '\xCD');
  const PrintableText wide(boxes);
  expected.clear();
  for (size_t i = 0; i < PrintableText::kMaxText; ++i) expected += "\u2550";
  EXPECT_EQ(std::string(wide.view()), expected);
  resetConsoleColourDecision();
}

TEST(ConsoleText, PrintableTextOfBoardNames) {
  EXPECT_EQ(printableText("a\x1B[2Jb"), "a^[[2Jb");
  EXPECT_EQ(printableText(std::string("\x00\x01\x1F\x7F", 4)), "^@^A^_^?");
  // C1 controls, as bytes of their own and in UTF-8, are harmless too; a
  // well-formed UTF-8 name and other bytes stay as they are.
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"a\x9B"
       "2Jb",
       "aM-^[2Jb"},
      {"a\xC2\x9B"
       "2Jb",
       "aM-^[2Jb"},
      {"\x80\x9F\xC2\x80\xC2\x9F", "M-^@M-^_M-^@M-^_"},
      {"M\xC4\x81ori.LMR", "M\xC4\x81ori.LMR"},  // U+0101: its 0x81 is no control
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\x9B", "\xC0M-^["},  // an overlong form is no character
      {"\xE0\x82\x9B", "\xE0M-^BM-^["},
      {"\xC2", "\xC2"},  // cut short
      {"\xA0\xFF", "\xA0\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableText(c.raw), c.shown) << c.raw;
}

}  // namespace
}  // namespace winnow
