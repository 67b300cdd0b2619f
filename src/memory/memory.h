// Whether a run's tables fit in the memory that this process can still take:
// what the tables need, against the least of the machine's memory, the
// kernel's estimate of what it could give now, the memory cgroups (v1 and
// v2) that hold the process and its resource limits. All figures are in
// bytes.
//
// Every file is read through one reader (kernel_files.h), so that tests can
// hand it texts instead of the system's. A file that tells nothing leaves
// the other sources to decide, never a crash or a refusal.
//
// What the check cannot see: a memory hierarchy that is not mounted in the
// process's view (a container that shows no cgroup file system) and limits
// that the kernel shows nowhere to the process; then only the machine's
// memory, MemAvailable and the resource limits count.
#ifndef STUDENT_RANK_MEMORY_MEMORY_H
#define STUDENT_RANK_MEMORY_MEMORY_H

#include <cstdint>

#include "memory/kernel_files.h"

// The smallest of the machine's physical memory, MemAvailable, what the
// memory cgroups leave and what the resource limits leave, for this process.
// 0 when the check itself runs out of memory (a process that cannot read a
// few files has no room for tables either) or its reader fails otherwise.
std::uint64_t memory_available(const FileReader& read = read_file) noexcept;

// Bytes that a run with the grade table and the rank table of
// `students_number` rows of `grades_number` cells takes at most: both
// tables with their row-pointer arrays and what the allocator adds to each
// block (whole pages for the blocks that it may map on their own), beside
// them the larger of one column copy (while ranking) and `output_cache`,
// the page cache that the printed tables may hold at once (while printing,
// the column copy released), the page tables that map the blocks, and a
// reserve for the rest of the run. 0 for no students; UINT64_MAX when the
// sizes cannot be represented.
std::uint64_t tables_memory_needed(int students_number, int grades_number,
                                   std::uint64_t output_cache = 0);

// Whether that run fits in what this process can still take
// (memory_available). Counts of 0 or less need nothing and always fit, and
// so do tables of up to 1 MiB, about what the rest of a run takes beside
// them. Never throws: a check that runs out of memory answers that the
// tables do not fit.
bool tables_fit_in_memory(int students_number, int grades_number, std::uint64_t output_cache = 0,
                          const FileReader& read = read_file) noexcept;

#endif  // STUDENT_RANK_MEMORY_MEMORY_H
