// What the pages of a run's output are to memory: the kernel charges the
// pages of a written file to the writer's memory cgroup. Pages of a file on a
// disk can be written back and dropped; a v1 cgroup, though, can neither
// write back nor wait for dirty pages when it reclaims, so a run that prints a
// gigabyte into a file under a tight limit is killed once the written pages
// fill it, whatever its tables left. Pages of a file in memory (tmpfs, ramfs,
// shared memory) cannot be dropped at all while the file exists.
#ifndef STUDENT_RANK_MEMORY_OUTPUT_PAGES_H
#define STUDENT_RANK_MEMORY_OUTPUT_PAGES_H

#include <optional>
#include <string>
#include <string_view>

// Whether the overlay file `file` has its pages on a disk's file system:
// whether the upper directory that the overlay's mount names is found, as an
// absolute path, on a file system that keeps its pages on a disk.
bool overlay_upper_on_disk(int file);

// An overlay's upperdir= option as the kernel shows it in mountinfo, turned
// into the path that the overlay opened: the mount table's octal escapes
// decoded, then the overlay's own backslash escapes (a comma in a path is
// given as "\,"). Nothing when the text ends in a stray escape.
std::optional<std::string> overlay_upper_path(std::string_view shown);

#endif  // STUDENT_RANK_MEMORY_OUTPUT_PAGES_H
