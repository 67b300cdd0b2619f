// find_rank_student on a sorted array of arbitrary ints: for every value
// present and for values absent, the answer a linear scan from the top gives.
//
// Input: a byte of flags, then the array, four bytes per int.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "student_rank.h"

namespace {

constexpr std::uint8_t kFewDistinctValues = 1;  // values reduced to 1..20, as grades are

// students_number - i for the highest index i holding `grade`, else -1.
int scan_from_top(int grade, const std::vector<int>& sorted) {
  for (std::size_t i = sorted.size(); i > 0; --i) {
    if (sorted[i - 1] == grade) {
      return static_cast<int>(sorted.size() - (i - 1));
    }
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t flags = input.byte();
  std::vector<int> sorted = input.integers();
  if ((flags & kFewDistinctValues) != 0) {
    for (int& value : sorted) {
      value = static_cast<int>(static_cast<unsigned>(value) % 20U) + 1;
    }
  }
  std::sort(sorted.begin(), sorted.end());
  const int students = static_cast<int>(sorted.size());

  // Every value present, its neighbours (present or not), and the extremes.
  std::vector<int> looked_up = {INT_MIN, INT_MAX, 0};
  for (int value : sorted) {
    looked_up.push_back(value);
    if (value > INT_MIN) {
      looked_up.push_back(value - 1);
    }
    if (value < INT_MAX) {
      looked_up.push_back(value + 1);
    }
  }
  for (int grade : looked_up) {
    require(find_rank_student(grade, sorted.data(), students) == scan_from_top(grade, sorted),
            "find_rank_student differs from the linear scan");
  }
  return 0;
}
