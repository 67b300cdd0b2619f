/*
 * Checks how the program finds its own name and how it turns argument texts into integers. Within
 * the int range the expected values come from std::atoi itself, so the two must agree even on
 * malformed text. Beyond that range atoi's behaviour is undefined, so the expected limits are
 * written out by hand.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(ProgramName, IsArgvZeroOrTheProgramsOwnName) {
  char name[] = "./ranker";
  char* argv[] = {name, nullptr};
  EXPECT_STREQ(program_name(1, argv), "./ranker");
  // With an argument count of 0 the vector holds only its closing null pointer, so the name has to
  // come from elsewhere.
  char* empty[] = {nullptr};
  EXPECT_STREQ(program_name(0, empty), "student_rank");
}

TEST(ParseArgument, GivesWhatAtoiGivesWithinTheIntRange) {
  // Parsing stops at the first character that does not fit: "2.9" gives 2, "0x1" gives 0, and
  // "+-1" gives 0 because only one sign is taken. Keep values beyond the int range out of this
  // list.
  const std::vector<std::string> texts = {"0",
                                          "1",
                                          "-1",
                                          "+1",
                                          "-0",
                                          "42",
                                          "007",
                                          " 12",
                                          "\t\n\v\f\r 9",
                                          "3x",
                                          "2.9",
                                          "1x",
                                          "abc",
                                          "",
                                          "-",
                                          "+",
                                          "+-1",
                                          "- 1",
                                          "0x1",
                                          "2147483647",
                                          "-2147483648",
                                          "  -2147483647junk",
                                          "1 2"};
  for (const std::string& text : texts) {
    EXPECT_EQ(parse_argument(text.c_str()), std::atoi(text.c_str())) << '"' << text << '"';
  }
}

TEST(ParseArgument, SaturatesBeyondTheIntRange) {
  struct Case {
    const char* text;
    int want;
  };
  // Length alone must not decide saturation: the 23 digits ending in 12 are still 12. The last
  // text is ten times 2^64 plus 1, so a 64-bit sum that wrapped round would give 1 instead of
  // INT_MAX.
  const std::vector<Case> cases = {
      {"2147483648", INT_MAX},
      {"99999999999", INT_MAX},
      {"+0000000000002147483648", INT_MAX},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999999", INT_MIN},
      {"00000000000000000000012", 12},
      {"184467440737095516161", INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_argument(c.text), c.want) << c.text;
  }
}

}  // namespace
