#include "memory/memory.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "memory/cgroup_memory.h"
#include "memory/kernel_text.h"
#include "memory/malloc_footprint.h"
#include "memory/process_memory.h"

namespace {

// What the run touches besides its blocks once the check has passed: stdio's
// buffer, the stack, the profile's buffers.
constexpr std::uint64_t kRunReserve = std::uint64_t{1024} * 1024;

}  // namespace

std::uint64_t memory_available(const FileReader& read) noexcept {
  try {
    std::uint64_t available = machine_memory();
    available = std::min(available, meminfo_available(read("/proc/meminfo").value_or("")));
    available = std::min(available, cgroup_memory_available(read));
    return std::min(available, process_limits_available(read));
  } catch (...) {
    // std::bad_alloc from reading or parsing a file, under a tight RLIMIT_AS
    // with a mount table of megabytes, or whatever a reader throws.
    return 0;
  }
}

std::uint64_t tables_memory_needed(int students_number, int grades_number,
                                   std::uint64_t output_cache) {
  if (students_number <= 0) {
    return 0;
  }
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const auto students = static_cast<std::uint64_t>(students_number);
  const std::uint64_t cells = grades_number > 0 ? static_cast<std::uint64_t>(grades_number) : 0;
  const std::optional<std::uint64_t> row = malloc_footprint(cells * sizeof(int), page_size);
  const std::optional<std::uint64_t> pointers =
      malloc_footprint(students * sizeof(int*), page_size);
  const std::optional<std::uint64_t> column = malloc_footprint(students * sizeof(int), page_size);
  std::uint64_t rows = 0;
  std::uint64_t total = 0;
  const bool representable = row && pointers && column &&
                             !__builtin_mul_overflow(*row, 2 * students, &rows) &&
                             !__builtin_add_overflow(rows, 2 * *pointers, &total) &&
                             !__builtin_add_overflow(total, *column, &total) && total <= SIZE_MAX;
  // The kernel's page tables, 8 bytes for each page that the blocks touch;
  // the page cache of the printed tables, where it outgrows the column copy
  // that is released before they are printed.
  std::uint64_t needed = 0;
  if (!representable || __builtin_add_overflow(total, total / (page_size / 8), &needed) ||
      __builtin_add_overflow(needed, kRunReserve, &needed) ||
      __builtin_add_overflow(needed, left_of(output_cache, *column), &needed)) {
    return UINT64_MAX;
  }
  return needed;
}

bool tables_fit_in_memory(int students_number, int grades_number, std::uint64_t output_cache,
                          const FileReader& read) noexcept {
  if (students_number <= 0) {
    return true;
  }
  // Tables no larger than the reserve, which the rest of the run takes
  // unchecked anyway, are not worth the check's dozen system calls: about
  // half a millisecond, a sixteenth of a small run. Their printed text is
  // at most one and a half times their size.
  if (tables_memory_needed(students_number, grades_number) <= 2 * kRunReserve) {
    return true;
  }
  const std::uint64_t needed = tables_memory_needed(students_number, grades_number, output_cache);
  return needed != UINT64_MAX && needed <= memory_available(read);
}
