#include "command_line.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

const char* program_name(int argc, char** argv) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "student_rank";
}

int parse_argument(const char* text) {
  // strtol takes the white space, sign and digits that atoi takes and
  // saturates at the long range, which holds the int range: the clamp
  // finishes the saturation.
  return static_cast<int>(std::clamp<long>(std::strtol(text, nullptr, 10), INT_MIN, INT_MAX));
}

namespace {

// Bytes that glibc's malloc takes for a request of `size` bytes: a size word
// in front, rounded up to 16, never less than 32.
bool malloc_footprint(std::uint64_t size, std::uint64_t* footprint) {
  std::uint64_t chunk = 0;
  if (__builtin_add_overflow(size, 8U + 15U, &chunk)) {
    return false;
  }
  chunk &= ~std::uint64_t{15};
  *footprint = chunk < 32 ? 32 : chunk;
  return true;
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

bool tables_fit_in_memory(int students_number, int grades_number) {
  if (students_number <= 0) {
    return true;
  }
  const auto students = static_cast<std::uint64_t>(students_number);
  const std::uint64_t cells = grades_number > 0 ? static_cast<std::uint64_t>(grades_number) : 0;
  std::uint64_t row = 0;
  std::uint64_t pointers = 0;
  std::uint64_t column = 0;
  std::uint64_t rows = 0;
  std::uint64_t total = 0;
  const bool representable = malloc_footprint(cells * sizeof(int), &row) &&
                             malloc_footprint(students * sizeof(int*), &pointers) &&
                             malloc_footprint(students * sizeof(int), &column) &&
                             !__builtin_mul_overflow(row, 2 * students, &rows) &&
                             !__builtin_add_overflow(rows, 2 * pointers, &total) &&
                             !__builtin_add_overflow(total, column, &total) && total <= SIZE_MAX;
  return representable && total <= physical_memory();
}
