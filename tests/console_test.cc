// The console writer's colour filter.
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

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

}  // namespace
}  // namespace winnow
