// A model of what glibc's malloc takes from the system for a request: the
// chunk that it carves from its heap, or the pages that it maps for the
// request alone. Inline: the estimate of a run's tables takes it for each
// kind of block, and stays one routine without calls of its own.
#ifndef STUDENT_RANK_MEMORY_MALLOC_FOOTPRINT_H
#define STUDENT_RANK_MEMORY_MALLOC_FOOTPRINT_H

#include <cstdint>
#include <optional>

// glibc's malloc maps a block of its own, in whole pages, for every request
// whose chunk reaches this size (at start; it only rises from there).
inline constexpr std::uint64_t kMmapThreshold = std::uint64_t{128} * 1024;

// Bytes that glibc's malloc takes for a request of `size` bytes at most,
// wherever it serves it, with pages of `page_size` bytes; nothing when the
// figure cannot be represented. From its heap: a size word in front,
// rounded up to 16, never less than 32. From a mapping of its own (the
// threshold is dynamic, so for every chunk that may go there): that chunk
// and a word, in whole pages.
inline std::optional<std::uint64_t> malloc_footprint(std::uint64_t size, std::uint64_t page_size) {
  std::uint64_t chunk = 0;
  if (__builtin_add_overflow(size, 8U + 15U, &chunk)) {
    return std::nullopt;
  }
  chunk &= ~std::uint64_t{15};
  if (chunk < kMmapThreshold) {
    return chunk < 32 ? 32 : chunk;
  }
  std::uint64_t mapped = 0;
  if (__builtin_add_overflow(chunk, 8 + page_size - 1, &mapped)) {
    return std::nullopt;
  }
  return mapped / page_size * page_size;
}

#endif  // STUDENT_RANK_MEMORY_MALLOC_FOOTPRINT_H
