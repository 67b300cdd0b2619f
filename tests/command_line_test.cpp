/*
 * Checks the reading of the command line and the memory check made for the tables. Argument
 * parsing is compared with std::atoi where atoi is defined, and with fixed answers beyond that.
 * The memory check is run against impossible sizes, then under a temporary cap on this process's
 * data segment.
 */
#include "command_line.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(ProgramName, IsArgvZeroOrTheProgramsOwnName) {
  char name[] = "./ranker";
  char* argv[] = {name, nullptr};
  EXPECT_STREQ(program_name(1, argv), "./ranker");
  // With argc 0, argv holds just its terminating null, so there is no name to return.
  char* empty[] = {nullptr};
  EXPECT_STREQ(program_name(0, empty), "student_rank");
}

// std::atoi gives the expected value, so every text here must stay within int: beyond it, atoi's
// behaviour is undefined.
TEST(ParseArgument, GivesWhatAtoiGivesWithinTheIntRange) {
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
  // Length alone is no overflow: the 23 digits ending in 12 are still 12. The last text is 10 *
  // 2^64 + 1, which a wrapping 64-bit sum would take for 1.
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

// The process's data and stack now, in bytes, by /proc/self/statm.
std::uint64_t data_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t fields[6] = {};
  for (std::uint64_t& field : fields) {
    statm >> field;
  }
  // The sixth field of statm counts data plus stack in pages, hence the page size.
  return fields[5] * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(TablesFitInMemory, RefusesWhatTheProcessCannotTake) {
  EXPECT_TRUE(tables_fit_in_memory(0, INT_MAX));
  EXPECT_TRUE(tables_fit_in_memory(INT_MIN, INT_MAX));
  EXPECT_TRUE(tables_fit_in_memory(-1, -1));
  // More than any 64-bit machine can address.
  EXPECT_FALSE(tables_fit_in_memory(INT_MAX, INT_MAX));
  EXPECT_FALSE(tables_fit_in_memory(INT_MAX, 1 << 20));
  // A cap on the data segment of 64 MiB beyond what the process holds now:
  // about 1.2 MB of tables fit, about 116 MB do not, whatever the machine.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  const rlimit cap{data_in_use() + (64 << 20), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &cap), 0);
  // Both answers are stored and the limit restored before anything is checked, so that reporting a
  // failure does not allocate under the cap.
  const bool small_fit = tables_fit_in_memory(1000, 10);
  const bool large_fit = tables_fit_in_memory(1000000, 10);
  setrlimit(RLIMIT_DATA, &saved);
  EXPECT_TRUE(small_fit);
  EXPECT_FALSE(large_fit);
}

}  // namespace
