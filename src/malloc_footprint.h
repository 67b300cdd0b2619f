// A model of what glibc's malloc takes from the system for a request: the
// chunk that it carves from its heap, or the pages that it maps for the
// request alone.
#ifndef STUDENT_RANK_MALLOC_FOOTPRINT_H
#define STUDENT_RANK_MALLOC_FOOTPRINT_H

#include <cstdint>
#include <optional>

// Bytes that glibc's malloc takes for a request of `size` bytes at most,
// wherever it serves it, with pages of `page_size` bytes; nothing when the
// figure cannot be represented.
std::optional<std::uint64_t> malloc_footprint(std::uint64_t size, std::uint64_t page_size);

#endif  // STUDENT_RANK_MALLOC_FOOTPRINT_H
