#include "malloc_footprint.h"

namespace {

// glibc's malloc maps a block of its own, in whole pages, for every request
// whose chunk reaches this size (at start; it only rises from there).
constexpr std::uint64_t kMmapThreshold = std::uint64_t{128} * 1024;

}  // namespace

// From its heap: a size word in front, rounded up to 16, never less than 32.
// From a mapping of its own (the threshold is dynamic, so for every chunk
// that may go there): that chunk and a word, in whole pages.
std::optional<std::uint64_t> malloc_footprint(std::uint64_t size, std::uint64_t page_size) {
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
