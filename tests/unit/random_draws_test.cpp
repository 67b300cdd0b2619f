// generate_array's grades against those of srand() and rand(). Each case
// runs in a child process of its own, since generate_array seeds once per
// process and both may share the C library's generator, and the program's
// clock is fixed by the case, so that the seed is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "heapsort.h"

namespace {

// The second that this program's clock answers, or the real clock when < 0.
std::time_t fixed_second = -1;

}  // namespace

// generate_array reads its seed from here.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names it __timer
extern "C" std::time_t time(std::time_t* result) {
  std::time_t now = fixed_second;
  if (fixed_second < 0) {
    std::timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    now = real.tv_sec;
  }
  if (result != nullptr) {
    *result = now;
  }
  return now;
}

namespace {

// Fills rows of the given lengths one after another through generate_array,
// the first call at `second` and every later one a second on, then ends the
// process: status 0 when the cells hold, in order, rand() % 20 + 1 after
// srand(second), and no cell past a row's length was written; status 1
// after naming the first fault on standard error.
[[noreturn]] void fill_and_compare(std::time_t second, const std::vector<int>& lengths) {
  fixed_second = second;
  std::vector<int> filled;
  for (int length : lengths) {
    // One cell more than the row, which must keep its value.
    std::vector<int> row(static_cast<std::size_t>(std::max(length, 0)) + 1, -1);
    generate_array(row.data(), length);
    ++fixed_second;
    if (row.back() != -1) {
      std::fprintf(stderr, "a row of %d cells wrote past its end\n", length);
      std::_Exit(1);
    }
    filled.insert(filled.end(), row.begin(), row.end() - 1);
  }
  std::srand(static_cast<unsigned>(second));
  for (std::size_t i = 0; i < filled.size(); ++i) {
    const int want = std::rand() % 20 + 1;
    if (filled[i] != want) {
      std::fprintf(stderr, "cell %zu of %zu holds %d where rand() gives %d\n", i, filled.size(),
                   filled[i], want);
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

struct DrawCase {
  const char* name;
  std::time_t second;
  // The lengths of the rows filled, in order: thousands of draws in all,
  // far more than the generator's 34 words of state and separation.
  std::vector<int> lengths;
};

TEST(RandomDraws, GradesAreThoseOfSrandAndRandForTheSecondOfTheFirstFill) {
  const std::vector<int> rows_of_ten(500, 10);
  const std::vector<DrawCase> cases = {
      {"second 0, which the generator seeds as 1", 0, {4000}},
      {"second 1, rows across the state's length", 1, {1, 2, 3, 28, 34, 35, 1000, 2000}},
      {"rows of ten, as a run fills them", 1700000000, rows_of_ten},
      {"an empty first fill seeds, and no later fill seeds again", 1766400000, {-5, 0, 3000}},
      {"a seed with the top bit set", 4294967295LL, {2500}},
      {"a second beyond 32 bits, seeded modulo 2^32", 4294967301LL, {2500}},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(fill_and_compare(c.second, c.lengths), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
