// Standard output of a run: one stream over file descriptor 1 that carries
// everything the program prints, whose first failed write is the run's write
// error, and which keeps a printed file from filling a memory limit.
//
// The kernel charges the pages of a written file to the writer's memory
// cgroup. Pages of a file on a disk can be written back and dropped; a v1
// cgroup, though, can neither write back nor wait for dirty pages when it
// reclaims, so a run that prints a gigabyte into a file under a tight limit
// is killed once the written pages fill it, whatever its tables left. Pages
// of a file in memory (tmpfs, ramfs, shared memory) cannot be dropped at all
// while the file exists. So the printed bytes count in the memory that a run
// needs: whole, unless they are written back and dropped as they go, which
// is done only when they would not fit otherwise (it costs the file its
// place in the page cache, and the run waits for the disk).
#ifndef STUDENT_RANK_OUTPUT_STANDARD_OUTPUT_H
#define STUDENT_RANK_OUTPUT_STANDARD_OUTPUT_H

#include <cstdint>
#include <functional>

// What the pages of an output are to memory.
enum class OutputKind {
  kNoPages,    // a terminal, a pipe, a character device, a socket, or no file at all
  kDroppable,  // a regular file on a disk's file system, or a block device
  kPinned,     // a regular file whose pages stay in memory: tmpfs, ramfs, hugetlbfs
};

// The kind of the open file `file`, from fstat and fstatfs. A regular file
// whose file system cannot be told is taken for kPinned.
OutputKind output_kind(int file);

// The most page cache that a printed file holds at once while it is written
// back and dropped: two windows of 2 MiB (the one being written and the one
// being written back) and what one write of stdio may reach beyond them.
inline constexpr std::uint64_t kWrittenBackCache = (std::uint64_t{4} << 20) + (128U << 10);

// Whether the run fits in memory beside `output_cache` bytes of page cache
// held by its output.
using FitsBeside = std::function<bool(std::uint64_t output_cache)>;

struct OutputPlan {
  bool fits = false;
  bool write_back = false;  // write back and drop the printed file as it is written
};

// For a run that prints `printed_bytes` (0 when it prints nothing) into an
// output of `kind`: it fits when `fits` holds with the printed bytes counted
// whole, or, for a droppable output, with kWrittenBackCache counted and the
// write-back on. The write-back is on only in that second case; `fits` is
// asked at most twice.
OutputPlan plan_output(OutputKind kind, std::uint64_t printed_bytes, const FitsBeside& fits);

// Makes stdout the stream over file descriptor 1 for a run that prints
// `printed_bytes`, with its buffer (64 KiB, or line buffering on a terminal)
// and, where plan_output turns it on, its write-back. Returns whether the
// run fits (always true for an empty `fits`); false too when there is no
// memory for the stream, stdout then staying as it was. To be called once,
// before anything is written to stdout.
//
// The stream writes all it is given or fails: a short write is retried, and
// the first write that fails (or the write-back after it: ENOSPC or EIO of
// a disk that cannot store what it was given) ends all writing, so that the
// output stays a prefix of what the run printed; its errno is the run's
// write error.
bool set_up_standard_output(std::uint64_t printed_bytes, const FitsBeside& fits = {});

// set_up_standard_output for a run whose tables have `students_number` rows
// of `grades_number` cells and whose printing holds `printed_bytes` of page
// cache: returns whether those tables fit beside the output
// (tables_fit_in_memory). The question is asked from here, so that the
// program's own code hands the output module no callback.
bool set_up_standard_output(int students_number, int grades_number, std::uint64_t printed_bytes);

// Flushes and closes stdout as gnulib's close_stdout does and returns
// `status`, or, when anything written to it was lost, says
// "<program>: write error: <reason>" on stderr and returns 1 in place of a
// status of 0 (any other status stays). The reason is that of the first
// write that failed.
int finish_standard_output(const char* program, int status);

#endif  // STUDENT_RANK_OUTPUT_STANDARD_OUTPUT_H
