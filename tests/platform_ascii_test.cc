// ASCII case folding: only a to z and A to Z fold; the neighbours of the
// letters and every byte from 128 up stay as they are.
#include "platform/ascii.h"

#include <gtest/gtest.h>

namespace winnow {
namespace {

TEST(AsciiTest, OnlyTheLettersFold) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool lower = b >= 'a' && b <= 'z';
    const bool upper = b >= 'A' && b <= 'Z';
    EXPECT_EQ(ascii::toUpper(c), lower ? static_cast<char>(b - 32) : c) << "byte " << b;
    EXPECT_EQ(ascii::toLower(c), upper ? static_cast<char>(b + 32) : c) << "byte " << b;
  }
}

TEST(AsciiTest, ComparisonsIgnoreOnlyLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool endsWith;  // a ends with b
  } cases[] = {
      {"BASE001.LMR", ".lmr", false, true},   {"a.lmr", ".LMR", false, true},
      {"Jane Doe", "jANE dOE", true, true},   {"", "", true, true},
      {"LMR", ".LMR", false, false},          {"x.LMQ", ".LMR", false, false},
      {"@[`{", "@[`{", true, true},           {"@[`{", "`{@[", false, false},
      {"\xC4.LMR", "\xE4.lmr", false, false},  // bytes from 128 up do not fold
      {"\xC4.LMR", "\xC4.lmr", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::equalIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::endsWithIgnoringCase(c.a, c.b), c.endsWith) << c.a << " / " << c.b;
  }
  static_assert(ascii::equalIgnoringCase("Winnow", "WINNOW"));
}

}  // namespace
}  // namespace winnow
