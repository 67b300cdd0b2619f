// What the allocator takes from the system for each block of a run's
// tables, and the settings that make glibc's figure exact.
#ifndef STUDENT_RANK_MEMORY_MALLOC_MODEL_H
#define STUDENT_RANK_MEMORY_MALLOC_MODEL_H

#include <cstdint>

// Which model counts the blocks.
enum class Allocator {
  kGlibc,  // glibc's malloc, with the settings of pin_glibc_malloc
  kOther,  // any other malloc (jemalloc, tcmalloc, a sanitizer's), counted conservatively
};

// Sets glibc's malloc so that every block comes from its heap and nothing
// freed is handed back until the process ends: no block mapped on its own
// (M_MMAP_MAX 0, which also keeps rows above the usual 128 KiB threshold off
// page boundaries, where every row would map to the same cache sets), no trim
// (M_TRIM_THRESHOLD -1, so that a freed column copy stays for the next one and
// for the printing), the usual top pad and no perturbation. mallopt overrides
// what MALLOC_*_ variables and GLIBC_TUNABLES set at start. Harmless where
// another malloc serves the process: it then sets glibc's, which is unused.
void pin_glibc_malloc();

// Whether glibc's malloc serves this process's malloc: measured, by whether
// glibc's own count of allocated bytes (mallinfo2) grows by a block that
// malloc hands out. False under LD_PRELOAD of another allocator or a
// sanitizer's.
bool glibc_serves_malloc();

// Bytes that `allocator` takes for a block of `size` bytes; kSaturated when
// the figure cannot be represented.
//
// kGlibc, pinned: a heap chunk, the request and a size word rounded up to
// 16, never less than 32.
//
// kOther: below a mebibyte, the request rounded up to a size class four to a
// doubling (the spacing of jemalloc's classes; tcmalloc's and mimalloc's are
// finer), never less than 16; from a mebibyte on, its pages.
std::uint64_t block_footprint(std::uint64_t size, Allocator allocator);

// What an allocator other than glibc's holds besides its blocks, as
// measured for jemalloc and rounded up: its records, a fortieth of the
// blocks' bytes, and its arenas' first extents and thread caches.
inline constexpr std::uint64_t kOtherAllocatorRecords = 40;
inline constexpr std::uint64_t kOtherAllocatorBase = std::uint64_t{2} << 20;

#endif  // STUDENT_RANK_MEMORY_MALLOC_MODEL_H
