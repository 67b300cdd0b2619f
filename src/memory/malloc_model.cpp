#include "memory/malloc_model.h"

#include <malloc.h>

#include <cstdlib>

#include "memory/saturating.h"

void pin_glibc_malloc() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_TOP_PAD, 128 * 1024);
  mallopt(M_PERTURB, 0);
}

bool glibc_serves_malloc() {
  constexpr std::size_t kProbe = 4096;
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(kProbe);
  const struct mallinfo2 after = mallinfo2();
  std::free(block);
  return block != nullptr && after.uordblks >= before.uordblks + kProbe;
}

std::uint64_t block_footprint(std::uint64_t size, Allocator allocator) {
  if (allocator == Allocator::kGlibc) {
    const std::uint64_t chunk = saturating_round_up(saturating_add(size, 8), 16);
    return chunk < 32 ? 32 : chunk;
  }
  // Blocks of a mebibyte or more are mappings of their own, of which only
  // the pages written take memory; smaller ones are carved from size
  // classes, 2^k < size <= 2^(k+1) in steps of 2^(k-2), 16 bytes at least.
  if (size >= (std::uint64_t{1} << 20)) {
    return saturating_round_up(size, 4096);
  }
  if (size <= 16) {
    return 16;
  }
  const int k = 63 - __builtin_clzll(size - 1);
  return saturating_round_up(size, k >= 6 ? std::uint64_t{1} << (k - 2) : 16);
}
