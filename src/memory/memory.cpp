#include "memory/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/cgroup_lock.h"
#include "memory/cgroup_memory.h"
#include "memory/printed_size.h"
#include "memory/process_memory.h"
#include "memory/saturating.h"

namespace {

// What the run touches besides its blocks once the check has passed: stdio's
// buffer, the stack, the profile's buffers.
constexpr std::uint64_t kRunReserve = std::uint64_t{1024} * 1024;

std::uint64_t page_size() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

// Grows the heap by a block of `bytes` and touches each of its pages, so that
// the memory is charged to the process now, then frees it for the blocks
// that follow. False when the allocator refuses.
bool take_memory(std::uint64_t bytes) {
  if (bytes > SIZE_MAX) {
    return false;
  }
  auto* const block = static_cast<volatile char*>(std::malloc(static_cast<std::size_t>(bytes)));
  if (block == nullptr) {
    return false;
  }
  // The kernel faults the whole pages in at once, and the time it takes is
  // spent in the C library's madvise, where the profile takes no sample: it
  // shows the tables' work, not the check's. Touching them one by one is
  // the way where the kernel has no such request.
  const std::uint64_t page = page_size();
  const std::uint64_t misalignment = reinterpret_cast<std::uintptr_t>(block) % page;
  const std::uint64_t first_page = misalignment == 0 ? 0 : page - misalignment;
  const std::uint64_t end_page =
      bytes < first_page ? first_page : bytes - (bytes - first_page) % page;
  std::uint64_t touched_from = 0;
  if (end_page > first_page && madvise(const_cast<char*>(block) + first_page, end_page - first_page,
                                       MADV_POPULATE_WRITE) == 0) {
    block[0] = 0;
    touched_from = end_page;
  }
  for (std::uint64_t at = touched_from; at < bytes; at += page) {
    block[at] = 0;
  }
  if (bytes > 0) {
    block[bytes - 1] = 0;
  }
  std::free(const_cast<char*>(block));
  return true;
}

// The heap that the check's own reading needs at most: the texts of the
// small files, one at a time, and the levels' paths. The mount table is read
// a line at a time through a buffer on the stack, so the room does not grow
// with it.
constexpr std::uint64_t kCheckRoom = std::uint64_t{64} << 10;

// The levels of the process's memory cgroups, walked once. The system's
// mount table is read a line at a time where `system` is set; else it comes
// whole through `read`, as a test hands it.
std::vector<CgroupLevel> cgroup_levels(const FileReader& read, bool system) {
  const std::optional<std::string> proc_cgroup = read("/proc/self/cgroup").text;
  if (!proc_cgroup) {
    return {};
  }
  if (!system) {
    const std::optional<std::string> mountinfo = read("/proc/self/mountinfo").text;
    return mountinfo ? walk_cgroup_levels(find_memory_cgroups(*proc_cgroup, *mountinfo), read)
                     : std::vector<CgroupLevel>();
  }
  CgroupMounts mounts(*proc_cgroup);
  LineReader lines("/proc/self/mountinfo");
  std::string_view line;
  while (mounts.looking() && lines.next(&line)) {
    mounts.add_line(line);
  }
  return walk_cgroup_levels(mounts.found(), read);
}

// Whether the check can know what every level leaves: a level whose limit
// file is there but cannot be read (a cgroup directory that the run may not
// search) may hold the tightest limit, and its lock cannot be taken either.
bool all_levels_readable(const std::vector<CgroupLevel>& levels) {
  return std::none_of(levels.begin(), levels.end(),
                      [](const CgroupLevel& level) { return level.unreadable; });
}

// The least of the machine's memory, MemAvailable, what the cgroup levels
// leave (read_what_is_left done) and what the resource limits leave.
std::uint64_t available_beside(const std::vector<CgroupLevel>& levels, const FileReader& read) {
  std::uint64_t available = machine_memory();
  available = std::min(available, meminfo_available(read("/proc/meminfo").text.value_or("")));
  // The machine's low watermark is read only where it counts.
  const std::uint64_t low_watermark =
      holds_clean_page_cache(levels)
          ? zoneinfo_low_watermark(read("/proc/zoneinfo").text.value_or(""))
          : 0;
  available = std::min(available, beside_khugepaged(least_left(levels, low_watermark), read));
  return std::min(available, process_limits_available(read));
}

// The blocks of both tables and one column copy, as `allocator` takes them.
std::uint64_t tables_blocks(int students_number, int grades_number, Allocator allocator) {
  const auto students = static_cast<std::uint64_t>(students_number);
  const std::uint64_t cells = grades_number > 0 ? static_cast<std::uint64_t>(grades_number) : 0;
  const std::uint64_t row = block_footprint(saturating_mul(cells, sizeof(int)), allocator);
  const std::uint64_t pointers = block_footprint(saturating_mul(students, sizeof(int*)), allocator);
  const std::uint64_t column = block_footprint(saturating_mul(students, sizeof(int)), allocator);
  return saturating_add(saturating_add(saturating_mul(row, 2 * students), 2 * pointers), column);
}

// Whether the pages of an output of `kind` stay in memory while the file
// exists: a file on tmpfs and its kin, and a file on an overlay, which is
// counted whole wherever its upper lies.
bool pages_stay_in_memory(OutputKind kind) {
  return kind == OutputKind::kPinned || kind == OutputKind::kOverlay;
}

// What the kernel charges the writer's memory cgroup for a file in memory
// of `bytes`: its pages, and the records that the kernel keeps for each of
// them (memory.kmem.usage_in_bytes in v1), which tmpfs files of 256 MiB to
// 2 GiB take at 9.6 to 10.7 bytes a page on top of a few pages for the file
// itself (measurements/tmpfs_kernel_records.txt). Counted at 16 bytes a page,
// and the file's few pages within the run's reserve.
std::uint64_t file_in_memory(std::uint64_t bytes) {
  constexpr std::uint64_t kRecordsPerPage = 16;
  const std::uint64_t page = page_size();
  const std::uint64_t pages = bytes / page + (bytes % page != 0 ? 1 : 0);
  return saturating_mul(pages, page + kRecordsPerPage);
}

// Allocates the pages of standard output, a file in memory, that the run's
// `bytes` will fill, without changing the file's size: a file in memory
// takes its pages only as the tables are printed, long after the next run
// has decided, and the printing then fills these. They start where the run
// will write; for a file opened for appending, where the file's end will be
// once the runs that decided before this one have printed into it too,
// since their pages, taken ahead, lie beyond the end as this run finds it
// (counted from the file's blocks, as if it had no hole; with holes, fewer
// are taken). A file system without fallocate, or one too full for it,
// fails the writes instead.
void take_file_pages(const OutputFile& output, std::uint64_t bytes) {
  off_t at = output.write_offset;
  struct stat status {};
  if (output.appends && fstat(STDOUT_FILENO, &status) == 0) {
    const auto page = static_cast<off_t>(page_size());
    const off_t pages_within = (status.st_size + page - 1) / page * page;
    at = status.st_size + std::max<off_t>(0, status.st_blocks * 512 - pages_within);
  }
  if (at >= 0 && bytes <= static_cast<std::uint64_t>(INT64_MAX - at)) {
    fallocate(STDOUT_FILENO, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(bytes));
  }
}

// Whether `needed` bytes, as tables_memory_needed gives them, fit in
// `available`: a figure that saturated fits nowhere, not even where nothing
// bounds the process.
bool fits_within(std::uint64_t needed, std::uint64_t available) {
  return needed != kSaturated && needed <= available;
}

}  // namespace

std::uint64_t memory_available(const FileReader& read) noexcept {
  try {
    std::vector<CgroupLevel> levels = cgroup_levels(read, false);
    if (!all_levels_readable(levels)) {
      return 0;
    }
    read_what_is_left(&levels, read);
    return available_beside(levels, read);
  } catch (...) {
    // std::bad_alloc from reading or parsing a file, under a tight RLIMIT_AS,
    // or whatever a reader throws.
    return 0;
  }
}

std::uint64_t tables_memory_needed(int students_number, int grades_number,
                                   std::uint64_t output_cache, Allocator allocator) {
  if (students_number <= 0) {
    return 0;
  }
  const std::uint64_t blocks = tables_blocks(students_number, grades_number, allocator);
  if (blocks == kSaturated || blocks > SIZE_MAX) {
    return kSaturated;
  }
  // The kernel's page tables, 8 bytes for each page that the blocks touch.
  std::uint64_t needed = saturating_add(blocks, blocks / (page_size() / 8));
  needed = saturating_add(needed, kRunReserve);
  if (allocator == Allocator::kOther) {
    needed = saturating_add(needed, blocks / kOtherAllocatorRecords + kOtherAllocatorBase);
  }
  return saturating_add(needed, output_cache);
}

bool tables_fit_in_memory(int students_number, int grades_number, std::uint64_t output_cache,
                          const FileReader& read) noexcept {
  if (students_number <= 0) {
    return true;
  }
  return fits_within(tables_memory_needed(students_number, grades_number, output_cache),
                     memory_available(read));
}

RunPlan plan_run_within(int students_number, int grades_number, int debug_mode, OutputKind kind,
                        std::uint64_t available, Allocator allocator) {
  if (students_number <= 0) {
    return {true, false};
  }
  const auto fits = [&](std::uint64_t output_cache) {
    return fits_within(
        tables_memory_needed(students_number, grades_number, output_cache, allocator), available);
  };
  const bool in_memory = pages_stay_in_memory(kind);
  const std::uint64_t printed = debug_mode != 0 && (in_memory || kind == OutputKind::kDroppable)
                                    ? printed_bytes(students_number, grades_number)
                                    : 0;
  if (fits(in_memory ? file_in_memory(printed) : printed)) {
    return {true, false};
  }
  if (kind == OutputKind::kDroppable && printed > kWrittenBackCache && fits(kWrittenBackCache)) {
    return {true, true};
  }
  return {false, false};
}

RunPlan plan_run(int students_number, int grades_number, int debug_mode,
                 const OutputFile& output) noexcept {
  pin_glibc_malloc();
  if (students_number <= 0) {
    return {true, false};
  }
  // Once the room is taken, the check's own blocks come from it and cannot
  // fail: no exception is thrown, which under the tightest limits could not
  // even be allocated.
  if (!take_memory(kCheckRoom)) {
    return {false, false};
  }
  const Allocator allocator = glibc_serves_malloc() ? Allocator::kGlibc : Allocator::kOther;
  RunPlan plan;
  CgroupLocks locks;
  try {
    // Each file is opened once: the limit files' descriptors, opened to
    // read the limits, are the locks; the usage and statistics are read
    // under them.
    SystemFiles files;
    const FileReader read = files.reader();
    std::vector<CgroupLevel> levels = cgroup_levels(read, true);
    for (const CgroupLevel& level : levels) {
      if (level.limit != kNoLimit) {
        locks.files.push_back(files.take(limit_file(level)));
        locks.cgroups.push_back(level.directory);
      }
    }
    // A run that cannot know what it may take is refused: one that cannot
    // read a level, or that waited for the lock past its bound.
    if (all_levels_readable(levels) && lock_cgroups(&locks, program_invocation_name)) {
      read_what_is_left(&levels, read);
      plan = plan_run_within(students_number, grades_number, debug_mode, output.kind,
                             available_beside(levels, read), allocator);
    }
  } catch (...) {
    plan = {false, false};
  }
  if (allocator == Allocator::kOther) {
    // Freed memory may stay with such an allocator beside the blocks that
    // follow, unreclaimable until it decays: nothing is taken ahead, and the
    // next run decides once this one has ended.
    if (!plan.fits) {
      release_cgroups(&locks);
    }
    return plan;
  }
  if (plan.fits && !take_memory(tables_blocks(students_number, grades_number, allocator))) {
    plan = {false, false};
  }
  if (plan.fits && debug_mode != 0 && !plan.write_back && pages_stay_in_memory(output.kind)) {
    take_file_pages(output, printed_bytes(students_number, grades_number));
  }
  release_cgroups(&locks);
  return plan;
}
