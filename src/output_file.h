// Printing the tables into a regular file without letting the file's page
// cache grow with it. The kernel charges the pages of a written file to the
// writer's memory cgroup, and a v1 cgroup can neither write back nor wait
// for dirty pages when it reclaims: a run that prints a gigabyte into a file
// under a tight limit is killed once the written pages fill the limit,
// whatever memory its tables had left.
#ifndef STUDENT_RANK_OUTPUT_FILE_H
#define STUDENT_RANK_OUTPUT_FILE_H

#include <cstdint>

// When standard output is a regular file, makes stdout write what it is given
// back to the disk and drop it from the page cache every few MiB, so that the
// page cache that the output holds at once stays under the bytes returned;
// the bytes that reach the file are the same. Returns 0 and changes nothing
// for any other output (a terminal, a pipe, a device). To be called before
// anything is written to stdout and before its buffer is set.
std::uint64_t bound_output_cache();

#endif  // STUDENT_RANK_OUTPUT_FILE_H
