// The first call of generate_array in this process seeds the generator, so
// this test has a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "heapsort.h"
#include "oracles.h"

namespace {

// The first call seeds even when it has no cell to fill, and the fills after
// it continue that one sequence. The clock is let turn to the next second
// between the empty first call and the first fill, so that a fill that
// seeded again from the clock would draw another sequence.
TEST(GenerateArray, SeedsOnceFromTheClockThenDrawsOneGradePerCell) {
  std::vector<int> guard = {-7};
  const std::time_t before = std::time(nullptr);
  generate_array(guard.data(), 0);
  const std::time_t after = std::time(nullptr);
  generate_array(guard.data(), -3);
  EXPECT_EQ(guard, std::vector<int>{-7});
  while (std::time(nullptr) == after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<int> filled(1037, 0);
  generate_array(filled.data(), 1000);
  generate_array(filled.data() + 1000, 36);
  EXPECT_EQ(filled[1036], 0) << "a cell past length was written";
  filled.pop_back();

  // The seed is the clock's second at the first call; only if the second
  // turned during that call can it be the later one.
  const std::vector<int> from_before = grades_after_seed(static_cast<unsigned>(before), 1036);
  EXPECT_TRUE(filled == from_before ||
              (after != before && filled == grades_after_seed(static_cast<unsigned>(after), 1036)))
      << "the grades are not those of the first call's second";
  for (int grade : filled) {
    EXPECT_GE(grade, 1);
    EXPECT_LE(grade, 20);
  }
}

}  // namespace
