// The console of the real programs on a pseudo-terminal and in a pipe:
// where colour goes and the reset at the end, names in the locale's
// character set, and the progress line on standard error.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "platform/console.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/skip_on_windows.h"

namespace winnow {
namespace {

using testing::kUnset;
using testing::ProcessResult;
using testing::TempDir;
using testing::TerminalUse;

// The tools are run from the build tree by full path, because each program under test starts
// inside a temporary board directory, where a relative path would not find it.
const std::string kIndexTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-index";
const std::string kReport = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";
const std::string kUndo = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";

// Names and places in code page 437, one with a control byte.
void writeBoard(const std::string& dir) {
  // The programs here read the real clock, so the date is taken relative to now. Five days is well
  // inside the 365 of /D365, which leaves the UF_DELETED flag of "Gone User" as the reason for a
  // drop.
  const uint32_t recent = static_cast<uint32_t>(std::time(nullptr) - 5 * 86400);
  // Some literals are broken after \x82 because a hex escape takes in as many hex digits as
  // follow: the "e" of "Ren\x82e" and the "a" of "Montr\x82al" would become part of the number.
  // The \33[2J in the place is a clear-screen sequence, there to show that a control byte from a
  // user record does not reach the console raw.
  const std::vector<UserRecord> users = {
      testing::makeUser("Jos\x82 M\x81ller", "", "Z\x81rich", 10, 0, recent, 1),
      testing::makeUser("Ren\x82"
                        "e Mu\xA4oz",
                        "\xC9\xCD\xBB",
                        "Montr\x82"
                        "al\33[2J",
                        10, 0, recent, 2),
      testing::makeUser("Plain Name", "", "Springfield", 10, 0, recent, 3),
      testing::makeUser("Gone User", "", "Nowhere", 10, UF_DELETED, recent, 4),
  };
  testing::writeFile(dir + "/Users", testing::usersFileBytes(users));
  // This text is no index. A test that reads the index has to run the pack first, which writes a
  // real one in its place.
  testing::writeFile(dir + "/User.Name.Index", "an index written by another program");
}

// The variables of a run that these tests decide, with `more` on top.
std::map<std::string, std::string> environment(
    const std::map<std::string, std::string>& more = {}) {
  // Set or unset here, these variables do not depend on the shell that starts the tests; a
  // NO_COLOR or FORCE_COLOR left over from it would change the expected bytes.
  std::map<std::string, std::string> e = {{"XMSG", kUnset},           {"XXMSG", kUnset},
                                          {"NO_COLOR", kUnset},       {"FORCE_COLOR", kUnset},
                                          {"TERM", "xterm-256color"}, {"TZ", "UTC0"}};
  // Assignment replaces a default, where insert() would keep it: {"TERM", kUnset} has to win over
  // xterm-256color.
  for (const auto& [name, value] : more) e[name] = value;
  return e;
}

// With kTerminal both streams share the terminal, so the progress line turns up in `out` among the
// console text. With kErrorOnTerminal standard output is captured apart and `err` holds what the
// terminal got.
enum class Where { kPipe, kTerminal, kErrorOnTerminal };

// One run of `program` on a fresh copy of the board.
ProcessResult runOn(Where where, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& more = {},
                    const std::string& program = WINNOW_BINARY) {
  // A pack rewrites the files, so each run gets its own board; runs then differ by arguments,
  // variables and streams alone, and their outputs can be compared. The directory is local to this
  // call, so a test that needs the files afterwards sets up its own.
  TempDir dir;
  writeBoard(dir.path());
  ProcessResult r;
  if (where == Where::kPipe) {
    r = testing::runProgram(program, args, dir.path(), environment(more));
  } else {
    r = testing::runProgramOnTerminal(
        program, args, dir.path(),
        where == Where::kTerminal ? TerminalUse::kBoth : TerminalUse::kStandardErrorOnly,
        environment(more));
  }
  // Outputs of separate runs are compared whole, so the part that varies with the run time is
  // taken out of `out`. `err` stays as captured.
  r.out = testing::withoutSeconds(r.out);
  return r;
}

std::string withoutColours(std::string text) {
  // The strip works in place and returns the new length; the resize cuts off the leftover tail.
  text.resize(stripColourSequences(text.data(), text.size()));
  return text;
}

// One coloured run into a pipe is the yardstick, and the output expected of each case is derived
// from it: as it is, or without its colours, and with or without the reset at the end.
TEST(TerminalColours, OnATerminalOnlyUnlessForcedOrTurnedOff) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  // Forced into a pipe: the texts' bytes as they have always stood.
  const ProcessResult forced = runOn(Where::kPipe, {"/D365"}, {{"FORCE_COLOR", "1"}});
  // These are ASSERTs because every case below is measured against this output; a wrong yardstick
  // would make their results meaningless.
  ASSERT_EQ(forced.exitCode, 0) << forced.out;
  // rfind with position 0 can match at the very start alone, so a result of 0 means "begins with".
  ASSERT_EQ(forced.out.rfind(testing::kBanner, 0), 0u) << forced.out;
  ASSERT_NE(forced.out.find("\33[1;33m"), std::string::npos);
  // The 19 bytes are 5 of colour sequence, 13 of "users in file" and the newline. Ending there
  // also shows that forced colour in a pipe brings no reset.
  ASSERT_EQ(forced.out.substr(forced.out.size() - 19), "\33[32musers in file\n");

  // The rules the rows pin down: NO_COLOR wins over both forcing variables, an empty FORCE_COLOR
  // does not force, a missing TERM still gives colour while "dumb" does not, and the reset comes
  // only where a terminal was given colours.
  struct Case {
    const char* what;
    Where where;
    std::map<std::string, std::string> more;
    bool colour, reset;
  } const cases[] = {
      {"a terminal", Where::kTerminal, {}, true, true},
      {"a terminal without TERM", Where::kTerminal, {{"TERM", kUnset}}, true, true},
      {"a dumb terminal", Where::kTerminal, {{"TERM", "dumb"}}, false, false},
      {"a terminal, NO_COLOR", Where::kTerminal, {{"NO_COLOR", "1"}}, false, false},
      {"a terminal, NO_COLOR and FORCE_COLOR",
       Where::kTerminal,
       {{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}},
       false,
       false},
      {"a pipe", Where::kPipe, {}, false, false},
      {"a pipe, FORCE_COLOR", Where::kPipe, {{"FORCE_COLOR", "1"}}, true, false},
      {"a pipe, CLICOLOR_FORCE", Where::kPipe, {{"CLICOLOR_FORCE", "yes"}}, true, false},
      {"a pipe, empty FORCE_COLOR", Where::kPipe, {{"FORCE_COLOR", ""}}, false, false},
      {"a pipe, NO_COLOR and CLICOLOR_FORCE",
       Where::kPipe,
       {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = runOn(c.where, {"/D365"}, c.more);
    EXPECT_EQ(r.exitCode, 0);
    // For "a terminal" this is the forced text plus the four bytes of \33[0m; for "a pipe" it is
    // the forced text with its colours stripped and nothing added.
    std::string expected = c.colour ? forced.out : withoutColours(forced.out);
    if (c.reset) expected += "\33[0m";
    EXPECT_EQ(r.out, expected);
  }
}

// The usage text ends the run early; a terminal is reset all the same.
TEST(TerminalColours, TheUsageStopResetsTheTerminalToo) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  const ProcessResult r = runOn(Where::kTerminal, {"/?"});
  // The usage stop has an exit code of its own, unlike the 0 of a completed run.
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out.rfind(testing::kBanner, 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "\33[0m");
}

TEST(TerminalText, CodePage437NamesShowInUtf8WhereTheLocaleIsUtf8) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  // Outside UTF-8 the code page 437 bytes go out unchanged. The escape byte is shown as ^[ in both
  // tables, so that conversion is independent of the locale.
  const std::string bytes[] = {"\"Jos\x82 M\x81ller\" from Z\x81rich\n",
                               "\"Ren\x82"
                               "e Mu\xA4oz\" from Montr\x82"
                               "al^[[2J\n"};
  const std::string utf8[] = {"\"Jos\u00E9 M\u00FCller\" from Z\u00FCrich\n",
                              "\"Ren\u00E9e Mu\u00F1oz\" from Montr\u00E9al^[[2J\n"};
  // LC_ALL overrides LANG in both directions, LC_CTYPE is enough alone, and the character set is
  // recognised as "utf8" as well as "UTF-8", also with a modifier such as @euro behind it.
  struct Case {
    std::map<std::string, std::string> locale;
    bool utf8;
  } const cases[] = {
      {{}, false},
      {{{"LANG", "C"}}, false},
      {{{"LANG", "C.UTF-8"}}, true},
      {{{"LANG", "en_US.utf8"}}, true},
      {{{"LC_CTYPE", "C.UTF-8"}}, true},
      {{{"LANG", "C.UTF-8"}, {"LC_ALL", "C"}}, false},
      {{{"LANG", "C"}, {"LC_ALL", "de_DE.UTF-8@euro"}}, true},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& [name, value] : c.locale) what += name + "=" + value + " ";
    SCOPED_TRACE(what);
    std::map<std::string, std::string> more = c.locale;
    // Without colours a "Copied" line is one unbroken run of bytes on the terminal too, and the
    // searches below can match it whole.
    more["NO_COLOR"] = "1";
    for (const Where where : {Where::kPipe, Where::kTerminal}) {
      // runOn() is not used here because the Users file is read after the run.
      TempDir dir;
      writeBoard(dir.path());
      const ProcessResult r =
          where == Where::kPipe
              ? testing::runProgram(WINNOW_BINARY, {}, dir.path(), environment(more))
              : testing::runProgramOnTerminal(WINNOW_BINARY, {}, dir.path(), TerminalUse::kBoth,
                                              environment(more));
      EXPECT_EQ(r.exitCode, 0);
      for (size_t i = 0; i < 2; ++i) {
        // The condition picks one of the two tables, whose entries stand in the same order. With
        // LANG=C.UTF-8 and i = 0 the text sought is "Copied " and then the first line of `utf8`.
        EXPECT_NE(r.out.find("Copied " + (c.utf8 ? utf8 : bytes)[i]), std::string::npos) << r.out;
      }
      EXPECT_NE(r.out.find("Copied \"Plain Name\" from Springfield\n"), std::string::npos);
      // The files keep every byte.
      const std::string users = testing::readFile(dir.file("Users"));
      // Conversion is for display alone: the packed file still has the code page 437 bytes and the
      // raw escape sequence.
      EXPECT_NE(users.find("Jos\x82 M\x81ller"), std::string::npos);
      EXPECT_NE(users.find("Montr\x82"
                           "al\33[2J"),
                std::string::npos);
    }
  }
}

// User texts follow the locale; a path keeps its bytes but for its
// controls: 0x81, a C1 control in an 8-bit character set, is shown as
// "M-^A" in every locale.
TEST(TerminalText, TheReportShowsNamesByTheLocaleAndPathsAsTheyAre) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8);
    // XMSG set here replaces the kUnset of environment() and names a directory the board does not
    // have. The report states that it is missing and still exits with 0.
    const ProcessResult r =
        runOn(Where::kPipe, {"--all", "/D365"},
              {{"LANG", utf8 ? "C.UTF-8" : "C"}, {"XMSG", "Bases\\Gr\x81\xA4"}}, kReport);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(utf8 ? "\"Ren\u00E9e Mu\u00F1oz\""
                              : "\"Ren\x82"
                                "e Mu\xA4oz\""),
              std::string::npos)
        << r.out;
    // 0x81 is 0x80 plus 0x01, hence M- and ^A. 0xA4 lies above the C1 range of 0x80 to 0x9F and
    // passes through as it is, even in the UTF-8 run, where a user's name would have been
    // converted.
    EXPECT_NE(r.out.find("Bases\\GrM-^A\xA4\\: missing"), std::string::npos) << r.out;
  }
}

// The typed name is converted from the locale's character set to code page 437 before the lookup,
// so what is found depends on both the bytes typed and LANG.
TEST(TerminalText, TheIndexToolFindsANameTypedInUtf8) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  TempDir dir;
  writeBoard(dir.path());
  // The pack has to come first: it replaces the placeholder text of writeBoard() with an index the
  // tool can read.
  ASSERT_EQ(testing::runProgram(WINNOW_BINARY, {"/Q"}, dir.path(), environment()).exitCode, 0);
  const std::string index = dir.file("User.Name.Index");
  // Exit code 0 goes with a found entry, 1 with a valid name that has none, and 2 with a name that
  // cannot be turned into code page 437. The same UTF-8 bytes give 0 under C.UTF-8 but 1 under C,
  // where they are looked up as they stand.
  struct Case {
    const char* locale;
    std::string typed;
    int exitCode;
    std::string out, err;
  } const cases[] = {
      {"C.UTF-8", "Jos\u00E9 M\u00FCller", 0, "0\n", ""},
      {"C.UTF-8", "JOS\u00E9 m\u00FCLLER", 0, "0\n", ""},  // ASCII case ignored
      {"C.UTF-8", "Ren\u00E9e Mu\u00F1oz", 0, "1266\n", ""},
      {"C", "Jos\x82 M\x81ller", 0, "0\n", ""},  // the bytes as they are
      {"C", "Jos\u00E9 M\u00FCller", 1, "", "no entry for \"Jos\u00E9 M\u00FCller\""},
      {"C.UTF-8", "Jos\u20AC", 2, "",
       "NAME holds U+20AC after \"Jos\", a character that code page 437 (the board's character "
       "set) does not have\n"},
      {"C.UTF-8", "Jos\x82", 2, "", "NAME is not valid UTF-8 after \"Jos\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.typed);
    const ProcessResult r = testing::runProgram(kIndexTool, {"find", index, c.typed}, dir.path(),
                                                environment({{"LANG", c.locale}}));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    // Standard output is compared whole, the message only by the part given in the case.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The dump takes the names from the Users file and converts them as well: the bytes C9 CD BB of
  // the second user come out as U+2554, U+2550 and U+2557.
  const ProcessResult dump =
      testing::runProgram(kIndexTool, {"dump", index, "--users", dir.file("Users")}, dir.path(),
                          environment({{"LANG", "C.UTF-8"}}));
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_NE(dump.out.find("\"Ren\u00E9e Mu\u00F1oz\" \"\u2554\u2550\u2557\""), std::string::npos)
      << dump.out;
}

// The drawings of the progress line: the erase, the text, the cursor back.
const std::regex kProgressDrawing("\33\\[K[^\33]*\33\\[[0-9]+D");

// Whole drawings go first, then the single erases that end a progress line. The other order would
// take away the \33[K by which the expression recognises a drawing and leave its text behind.
std::string withoutProgress(const std::string& text) {
  std::string rest = std::regex_replace(text, kProgressDrawing, "");
  for (size_t at; (at = rest.find("\33[K")) != std::string::npos;) rest.erase(at, 3);
  return rest;
}

TEST(ProgressLine, OnATerminalThatThePerUserLinesDoNotReach) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  // Colour is forced so that these pipe outputs have the same bytes as a terminal's, apart from
  // the reset.
  const ProcessResult quietPipe = runOn(Where::kPipe, {"/Q", "/D365"}, {{"FORCE_COLOR", "1"}});
  ASSERT_EQ(quietPipe.exitCode, 0);
  EXPECT_EQ(quietPipe.err, "") << "never in a pipe or a file";
  const ProcessResult loudPipe = runOn(Where::kPipe, {"/D365"}, {{"FORCE_COLOR", "1"}});
  // "0 of 4 users read, packing" is 26 characters, so \33[26D puts the cursor back where the text
  // began and the next \33[K erases all of it. The 4 counts the deleted user too.
  const std::string drawn = "\33[K0 of 4 users read, packing\33[26D";

  // Quiet, on the terminal standard output shares: drawn after "Working...",
  // erased before the console goes on, and nothing else changes.
  ProcessResult r = runOn(Where::kTerminal, {"/Q", "/D365"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(testing::kWorking + drawn), std::string::npos) << r.out;
  // Both streams are in `out` here. With the drawings removed, what is left has to be the piped
  // output and the reset.
  EXPECT_EQ(withoutProgress(r.out), quietPipe.out + "\33[0m");

  // Standard output redirected: it gets the bytes of a pipe, quiet or not,
  // and the line is on standard error alone, erased at the end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/Q", "/D365"}, std::vector<std::string>{"/D365"}}) {
    SCOPED_TRACE(args.size());
    // Standard output is no terminal in this run, so colour has to be forced again to match the
    // references.
    r = runOn(Where::kErrorOnTerminal, args, {{"FORCE_COLOR", "1"}});
    EXPECT_EQ(r.exitCode, 0);
    // Two arguments mean that /Q is among them, so the size picks the reference.
    EXPECT_EQ(r.out, args.size() == 2 ? quietPipe.out : loudPipe.out);
    EXPECT_EQ(r.err.rfind(drawn, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("users read, swapping the files"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 3), "\33[K");
    // Nothing but drawings and erases may reach standard error, not even a colour reset.
    EXPECT_EQ(withoutProgress(r.err), "");
  }

  // The per-user lines on the terminal show the way; a dumb terminal
  // cannot erase a line.
  r = runOn(Where::kTerminal, {"/D365"});
  EXPECT_EQ(r.out.find("users read"), std::string::npos) << r.out;
  r = runOn(Where::kErrorOnTerminal, {"/Q", "/D365"}, {{"TERM", "dumb"}});
  EXPECT_EQ(r.err, "");
}

TEST(ProgressLine, TheReportShowsOneToo) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  const ProcessResult pipe = runOn(Where::kPipe, {"/D365"}, {}, kReport);
  ASSERT_EQ(pipe.exitCode, 0) << pipe.out;
  EXPECT_EQ(pipe.err, "");
  const ProcessResult r = runOn(Where::kErrorOnTerminal, {"/D365"}, {}, kReport);
  EXPECT_EQ(r.exitCode, 0);
  // A terminal on standard error alone gives the report no colours: its standard output is still
  // that of the plain pipe.
  EXPECT_EQ(r.out, pipe.out);
  EXPECT_NE(r.err.find("of 4 users read, reading \"Users\""), std::string::npos) << r.err;
  EXPECT_EQ(withoutProgress(r.err), "");
  // On a terminal the report gets its colours and the reset.
  const ProcessResult shown = runOn(Where::kTerminal, {"/D365"}, {}, kReport);
  // Colours are stripped first, the reset included. The comparison relies on that strip leaving
  // the erase and cursor sequences in place, since withoutProgress() finds the drawings by them.
  EXPECT_EQ(withoutProgress(withoutColours(shown.out)), pipe.out);
  EXPECT_NE(shown.out.find("\33[1;33m"), std::string::npos);
  EXPECT_EQ(shown.out.substr(shown.out.size() - 4), "\33[0m");
}

// The undo shows its phases on a terminal its lines do not reach, and
// nothing in a pipe.
TEST(ProgressLine, TheUndoShowsOneToo) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal to read a program's console from");
  for (const Where where : {Where::kPipe, Where::kErrorOnTerminal}) {
    // The undo needs the directory a pack has just worked in, and it puts that board back, so each
    // pass packs a fresh one.
    TempDir dir;
    writeBoard(dir.path());
    const ProcessResult pack =
        testing::runProgram(WINNOW_BINARY, {"/Q", "/D365"}, dir.path(), environment());
    ASSERT_EQ(pack.exitCode, 0) << pack.out;
    const ProcessResult r =
        where == Where::kPipe
            ? testing::runProgram(kUndo, {}, dir.path(), environment())
            : testing::runProgramOnTerminal(kUndo, {}, dir.path(), TerminalUse::kStandardErrorOnly,
                                            environment());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    if (where == Where::kPipe) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("checking the board"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("putting the board back"), std::string::npos) << r.err;
      // The phase texts found above have to be part of drawings: once those are removed, standard
      // error is empty.
      EXPECT_EQ(withoutProgress(r.err), "");
    }
  }
}

}  // namespace
}  // namespace winnow
