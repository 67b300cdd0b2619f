#include "memory/printed_size.h"

#include <algorithm>

#include "memory/saturating.h"

namespace {

// A sum that sticks at kSaturated once it cannot be represented.
class Total {
 public:
  void add(std::uint64_t value) {
    sum_ = saturating_add(sum_, value);
  }
  void add(std::uint64_t count, std::uint64_t each) {
    add(saturating_mul(count, each));
  }
  std::uint64_t value() const {
    return sum_;
  }

 private:
  std::uint64_t sum_ = 0;
};

// The characters of the numbers from `first` to `last`, both included, in
// decimal with at least `precision` digits (zero-padded, as "%.3d" pads).
std::uint64_t digits_from_to(std::uint64_t first, std::uint64_t last, int precision) {
  std::uint64_t characters = 0;
  std::uint64_t low = 0;  // the least number with `digits` digits
  std::uint64_t high = 9;
  for (int digits = 1; digits <= 20 && low <= last; ++digits) {
    const std::uint64_t from = std::max(first, low);
    const std::uint64_t to = std::min(last, high);
    if (from <= to) {
      characters += (to - from + 1) * static_cast<std::uint64_t>(std::max(digits, precision));
    }
    low = high + 1;
    high = digits < 19 ? high * 10 + 9 : UINT64_MAX;
  }
  return characters;
}

}  // namespace

std::uint64_t printed_bytes(int students_number, int grades_number) {
  constexpr std::uint64_t kSeparator = 23;  // 22 hyphens and a newline
  Total total;
  total.add(4 * kSeparator);
  if (students_number <= 0) {
    return total.value();
  }
  const auto students = static_cast<std::uint64_t>(students_number);
  const std::uint64_t cells = grades_number > 0 ? static_cast<std::uint64_t>(grades_number) : 0;
  // Each table: "Student " i " : " "(" row ") Array : " cells "\n".
  total.add(2, digits_from_to(0, students - 1, 1));
  total.add(2 * students, 8 + 3 + 1 + 10 + 1);
  // The row numbers run from 0 to 2 S - 1; past INT_MAX the count wraps to
  // INT_MIN and runs on up through the negative numbers, signed.
  const std::uint64_t last_row = 2 * students - 1;
  constexpr std::uint64_t kIntMax = 2147483647;
  total.add(digits_from_to(0, std::min(last_row, kIntMax), 3));
  if (last_row > kIntMax) {
    const std::uint64_t wrapped = last_row - kIntMax;  // rows printed from INT_MIN on
    total.add(wrapped + digits_from_to(kIntMax + 2 - wrapped, kIntMax + 1, 3));
  }
  // Every cell takes "%5d ", six characters, for a grade or a rank of up to
  // five digits; a rank of ten to the d or more, one more character for
  // each such d, in at most S - (10^d - 1) cells of a grade position.
  total.add(2 * students, 6 * cells);
  for (std::uint64_t power = 100000; power <= students; power *= 10) {
    total.add(cells, students - (power - 1));
  }
  return total.value();
}
