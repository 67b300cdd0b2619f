#include "memory/printed_size.h"

#include <algorithm>
#include <cstddef>

#include "memory/saturating.h"
#include "printed_format.h"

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

// The characters of a piece of the format, without its null.
template <std::size_t Size>
constexpr std::uint64_t text_length(const char (&/*text*/)[Size]) {
  return Size - 1;
}

}  // namespace

std::uint64_t printed_bytes(int students_number, int grades_number) {
  Total total;
  total.add(4, text_length(kTableSeparator) + 1);  // each with its newline
  if (students_number <= 0) {
    return total.value();
  }
  const auto students = static_cast<std::uint64_t>(students_number);
  const std::uint64_t cells = grades_number > 0 ? static_cast<std::uint64_t>(grades_number) : 0;
  // Each table: the label, the student's index, the label's end, the row
  // number between its open and close, the cells and a newline.
  total.add(2, digits_from_to(0, students - 1, 1));
  total.add(2 * students, text_length(kRowLabel) + text_length(kRowLabelEnd) +
                              text_length(kRowNumberOpen) + text_length(kRowNumberClose) + 1);
  // The row numbers run from 0 to 2 S - 1; past INT_MAX the count wraps to
  // INT_MIN and runs on up through the negative numbers, signed.
  const std::uint64_t last_row = 2 * students - 1;
  constexpr std::uint64_t kIntMax = 2147483647;
  total.add(digits_from_to(0, std::min(last_row, kIntMax), kRowNumberDigits));
  if (last_row > kIntMax) {
    const std::uint64_t wrapped = last_row - kIntMax;  // rows printed from INT_MIN on
    total.add(wrapped + digits_from_to(kIntMax + 2 - wrapped, kIntMax + 1, kRowNumberDigits));
  }
  // Every cell takes its width and its end, for a grade (1 to 20) or a rank
  // of up to that many digits; a rank of ten to the d or more, one more
  // character for each such d, in at most S - (10^d - 1) cells of a grade
  // position.
  static_assert(kCellWidth >= 2, "a grade takes two digits");
  total.add(2 * students, (kCellWidth + text_length(kCellEnd)) * cells);
  std::uint64_t power = 1;
  for (int digit = 0; digit < kCellWidth; ++digit) {
    power *= 10;
  }
  for (; power <= students; power *= 10) {
    total.add(cells, students - (power - 1));
  }
  return total.value();
}
