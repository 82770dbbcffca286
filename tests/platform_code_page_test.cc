// Code page 437 and the locale's character set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/code_page.h"
#include "testing/fault_env.h"

namespace winnow {
namespace {

TEST(CodePage437, EveryUpperByteGoesToUtf8AndBack) {
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    char utf8[3];
    const size_t n = codePage437ToUtf8(static_cast<unsigned char>(byte), utf8, sizeof utf8);
    ASSERT_GE(n, 2u) << byte;
    std::string back;
    uint32_t failed = 1;
    ASSERT_TRUE(utf8ToCodePage437(std::string(utf8, n), &back, &failed)) << byte;
    EXPECT_EQ(back, std::string(1, static_cast<char>(byte)));
  }
  // A few that a sysop knows by sight.
  EXPECT_EQ(codePage437ToUnicode(0x82), 0x00E9u);  // é
  EXPECT_EQ(codePage437ToUnicode(0x81), 0x00FCu);  // ü
  EXPECT_EQ(codePage437ToUnicode(0xA4), 0x00F1u);  // ñ
  EXPECT_EQ(codePage437ToUnicode(0xE1), 0x00DFu);  // ß
  EXPECT_EQ(codePage437ToUnicode(0xC4), 0x2500u);  // ─
  EXPECT_EQ(codePage437ToUnicode(0xFF), 0x00A0u);  // no-break space
}

TEST(CodePage437, TypedNamesThatCannotBeConverted) {
  struct Case {
    std::string typed;
    bool converts;
    std::string bytes;  // when it converts; what came before otherwise
    uint32_t failed;    // the character that has no byte, 0 for bad UTF-8
  } cases[] = {
      {"Jos\u00E9 M\u00FCller", true, "Jos\x82 M\x81ller", 0},
      {"plain", true, "plain", 0},
      {"", true, "", 0},
      {"Euro \u20AC", false, "Euro ", 0x20AC},
      {"\u00C0 la", false, "", 0x00C0},      // À is not in the code page
      {"bad \xE9 byte", false, "bad ", 0},   // a lone Latin-1 byte
      {"cut \xC3", false, "cut ", 0},        // cut short
      {"long \xC0\x80", false, "long ", 0},  // over-long NUL
      {"surrogate \xED\xA0\x80", false, "surrogate ", 0},
  };
  for (const Case& c : cases) {
    std::string out;
    uint32_t failed = 99;
    EXPECT_EQ(utf8ToCodePage437(c.typed, &out, &failed), c.converts) << c.typed;
    EXPECT_EQ(out, c.bytes) << c.typed;
    if (!c.converts) {
      EXPECT_EQ(failed, c.failed) << c.typed;
    }
  }
}

TEST(LocaleCharset, IsTakenFromTheFirstVariableThatIsSet) {
  struct Case {
    std::vector<std::string> environment;
    bool utf8;
  } cases[] = {
      {{}, false},
      {{"LANG=C"}, false},
      {{"LANG=POSIX"}, false},
      {{"LANG=C.UTF-8"}, true},
      {{"LANG=en_US.utf8"}, true},
      {{"LANG=de_DE.UTF-8@euro"}, true},
      {{"LANG=en_US.ISO-8859-1"}, false},
      {{"LANG=UTF-8"}, false},  // no dot: a locale name, not a charset
      {{"LANG=C.UTF-8", "LC_CTYPE=C"}, false},
      {{"LANG=C", "LC_CTYPE=C.UTF-8"}, true},
      {{"LC_CTYPE=C.UTF-8", "LC_ALL=C"}, false},
      {{"LC_CTYPE=C", "LC_ALL=C.UTF-8"}, true},
      {{"LC_ALL=", "LANG=C.UTF-8"}, true},  // empty counts as unset
      {{"lang=C.UTF-8"}, false},            // names are matched exactly
  };
  FaultEnv fault;
  ScopedEnv scoped(&fault);
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& e : c.environment) what += e + " ";
    fault.setEnvironment(c.environment);
    EXPECT_EQ(environmentLocaleIsUtf8(), c.utf8) << what;
  }
}

}  // namespace
}  // namespace winnow
