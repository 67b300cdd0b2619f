// The first call of generate_array in this process seeds the generator, so
// this test has a process of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "heapsort.h"

namespace {

std::vector<int> grades_after_seed(std::time_t second, int count) {
  std::srand(static_cast<unsigned>(second));
  std::vector<int> grades;
  grades.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    grades.push_back(std::rand() % 20 + 1);
  }
  return grades;
}

TEST(GenerateArray, SeedsOnceFromTheClockThenDrawsOneGradePerCell) {
  // An empty first fill seeds and writes nothing.
  std::vector<int> guard = {-7};
  const std::time_t before = std::time(nullptr);
  generate_array(guard.data(), 0);
  const std::time_t after = std::time(nullptr);
  generate_array(guard.data(), -3);
  EXPECT_EQ(guard, std::vector<int>{-7});

  std::vector<int> filled(1037, 0);
  generate_array(filled.data(), 1000);
  generate_array(filled.data() + 1000, 36);
  EXPECT_EQ(filled[1036], 0) << "a cell past length was written";
  filled.pop_back();

  // The seed is the clock's second at the first call; only if the second
  // turned during that call can it be the later one.
  const std::vector<int> from_before = grades_after_seed(before, 1036);
  EXPECT_TRUE(filled == from_before ||
              (after != before && filled == grades_after_seed(after, 1036)));
  for (int grade : filled) {
    EXPECT_GE(grade, 1);
    EXPECT_LE(grade, 20);
  }
}

}  // namespace
