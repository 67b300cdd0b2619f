// Arithmetic on byte and page counts that sticks at UINT64_MAX, "more than
// can be said", instead of wrapping: a figure that overflowed stays too
// large to fit anywhere, and a difference never goes below 0.
#ifndef STUDENT_RANK_MEMORY_SATURATING_H
#define STUDENT_RANK_MEMORY_SATURATING_H

#include <cstdint>

inline constexpr std::uint64_t kSaturated = UINT64_MAX;

// a + b, or kSaturated when it cannot be represented.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

// a * b, or kSaturated when it cannot be represented.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

// What is left of `cap` beside `used`; 0 when used reaches it.
constexpr std::uint64_t left_of(std::uint64_t cap, std::uint64_t used) {
  return cap > used ? cap - used : 0;
}

// `value` rounded up to a multiple of `step` (not 0), or kSaturated.
constexpr std::uint64_t saturating_round_up(std::uint64_t value, std::uint64_t step) {
  const std::uint64_t sum = saturating_add(value, step - 1);
  return sum == kSaturated ? kSaturated : sum / step * step;
}

#endif  // STUDENT_RANK_MEMORY_SATURATING_H
