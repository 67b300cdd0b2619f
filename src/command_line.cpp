#include "command_line.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "memory_limit.h"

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

// glibc's malloc maps a block of its own, in whole pages, for every request
// whose chunk reaches this size (at start; it only rises from there).
constexpr std::uint64_t kMmapThreshold = std::uint64_t{128} * 1024;

// What the run touches besides its blocks once the check has passed: stdio's
// buffer, the stack, the profile's buffers.
constexpr std::uint64_t kRunReserve = std::uint64_t{1024} * 1024;

// Bytes that glibc's malloc takes for a request of `size` bytes, wherever it
// serves it: from its heap, a size word in front, rounded up to 16, never
// less than 32; from a mapping of its own (the threshold is dynamic, so for
// every chunk that may go there), that chunk and a word in whole pages.
bool malloc_footprint(std::uint64_t size, std::uint64_t page_size, std::uint64_t* footprint) {
  std::uint64_t chunk = 0;
  if (__builtin_add_overflow(size, 8U + 15U, &chunk)) {
    return false;
  }
  chunk &= ~std::uint64_t{15};
  *footprint = chunk < 32 ? 32 : chunk;
  if (chunk >= kMmapThreshold) {
    *footprint = (chunk + 8 + page_size - 1) / page_size * page_size;
  }
  return true;
}

}  // namespace

std::uint64_t tables_memory_needed(int students_number, int grades_number) {
  if (students_number <= 0) {
    return 0;
  }
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const auto students = static_cast<std::uint64_t>(students_number);
  const std::uint64_t cells = grades_number > 0 ? static_cast<std::uint64_t>(grades_number) : 0;
  std::uint64_t row = 0;
  std::uint64_t pointers = 0;
  std::uint64_t column = 0;
  std::uint64_t rows = 0;
  std::uint64_t total = 0;
  const bool representable = malloc_footprint(cells * sizeof(int), page_size, &row) &&
                             malloc_footprint(students * sizeof(int*), page_size, &pointers) &&
                             malloc_footprint(students * sizeof(int), page_size, &column) &&
                             !__builtin_mul_overflow(row, 2 * students, &rows) &&
                             !__builtin_add_overflow(rows, 2 * pointers, &total) &&
                             !__builtin_add_overflow(total, column, &total) && total <= SIZE_MAX;
  // The kernel's page tables, 8 bytes for each page that the blocks touch.
  std::uint64_t needed = 0;
  if (!representable || __builtin_add_overflow(total, total / (page_size / 8), &needed) ||
      __builtin_add_overflow(needed, kRunReserve, &needed)) {
    return UINT64_MAX;
  }
  return needed;
}

bool tables_fit_in_memory(int students_number, int grades_number) {
  if (students_number <= 0) {
    return true;
  }
  const std::uint64_t needed = tables_memory_needed(students_number, grades_number);
  // Tables no larger than the reserve, which the rest of the run takes
  // unchecked anyway, are not worth the check's two dozen system calls:
  // about half a millisecond, a sixteenth of a small run.
  if (needed <= 2 * kRunReserve) {
    return true;
  }
  return needed != UINT64_MAX && needed <= memory_available();
}
