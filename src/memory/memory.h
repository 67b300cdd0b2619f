// Whether a run fits in the memory that this process can still take, and
// whether its printed output must be written back as it goes: what the tables
// and the printed file need, against the least of the machine's memory, the
// kernel's estimate of what it could give now, the memory cgroups (v1 and v2)
// that hold the process and its resource limits. All figures are in bytes.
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
#include "memory/malloc_model.h"
#include "output/standard_output.h"

// The most page cache that a printed file holds at once while it is written
// back and dropped: two windows (the one being written and the one being
// written back) and what one write of stdio may reach beyond them.
inline constexpr std::uint64_t kWrittenBackCache =
    2 * static_cast<std::uint64_t>(kWriteBackWindow) + (128U << 10);

// The smallest of the machine's physical memory, MemAvailable, what the
// memory cgroups leave and what the resource limits leave, for this process,
// by one walk of the cgroup tree (cgroup_memory.h), without the lock. 0 when
// a cgroup level is there but cannot be read, when the check itself runs out
// of memory (a process that cannot read a few files has no room for tables
// either) or its reader fails otherwise.
std::uint64_t memory_available(const FileReader& read = read_file) noexcept;

// Bytes that a run with the grade table and the rank table of
// `students_number` rows of `grades_number` cells takes at most, with
// `output_cache` bytes of page cache held by its printed output: both tables
// with their row-pointer arrays and one column copy, each block as
// `allocator` takes it, the page tables that map them, a reserve for the rest
// of the run, and the output cache on top of all of that.
//
// On top, because the column copy is still held while the tables are
// printed: its block is freed after the last column but stays in the heap,
// which is never trimmed (pin_glibc_malloc), and other allocators keep it
// too. 0 for no students; kSaturated when the sizes cannot be represented.
std::uint64_t tables_memory_needed(int students_number, int grades_number,
                                   std::uint64_t output_cache = 0,
                                   Allocator allocator = Allocator::kGlibc);

// Whether that run fits in what this process can still take
// (memory_available). Counts of 0 or less need nothing and always fit. Never
// throws: a check that runs out of memory answers that the tables do not fit.
bool tables_fit_in_memory(int students_number, int grades_number, std::uint64_t output_cache = 0,
                          const FileReader& read = read_file) noexcept;

struct RunPlan {
  bool fits = false;
  bool write_back = false;  // write back and drop the printed file as it is written
};

// The plan for a run of `students_number` x `grades_number` that prints its
// tables when `debug_mode` is not 0 into an output of `kind`, with
// `available` bytes: it fits with the printed bytes counted whole where the
// output keeps pages (a regular file, a block device), for a file in memory
// with the kernel's records for its pages, or, for a droppable output, with
// kWrittenBackCache counted and the write-back on. A file on an overlay
// counts as one in memory.
RunPlan plan_run_within(int students_number, int grades_number, int debug_mode, OutputKind kind,
                        std::uint64_t available, Allocator allocator);

// The decision of a run, to be taken once, before its tables are built and
// anything is printed: plan_run_within for standard output `output` and
// what this process can take now. Pins glibc's malloc first
// (pin_glibc_malloc). Among runs that share a limited memory cgroup, one
// decides at a time (cgroup_lock.h: a lock on each limited cgroup's limit
// file, taken on the descriptor that read the limit, and a wait that is
// spoken and bounded), and a run that fits takes its tables' memory before
// the next one decides: the heap is grown to their size and
// every page touched, so that the next run sees it used, and a printed file
// in memory gets its pages allocated ahead (fallocate) from where the run
// will write, without changing the file's size. Under another allocator,
// which may keep freed memory beside new blocks, nothing is taken ahead and
// the run keeps the lock until it ends. A run that cannot know what it may
// take (a cgroup level that cannot be read, a lock waited for past the
// bound) is refused, and so is one whose memory cannot be had (a resource
// limit, or too little for the check's fixed room), without the heap ever
// being needed to say so. Each file of /proc and of the cgroup tree is
// opened once; the mount table is read a line at a time. Never throws.
RunPlan plan_run(int students_number, int grades_number, int debug_mode,
                 const OutputFile& output) noexcept;

#endif  // STUDENT_RANK_MEMORY_MEMORY_H
