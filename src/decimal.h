// Decimal text of ints, byte for byte what printf writes for the program's
// conversions, without interpreting a format string for every number.
#ifndef STUDENT_RANK_DECIMAL_H
#define STUDENT_RANK_DECIMAL_H

#include <cstddef>
#include <cstring>

// "00", "01", ..., "99": two digits per entry.
extern const char kDigitPairs[201];

// The most bytes that write_decimal stores at `out`, the text and scratch
// bytes past it together.
constexpr int kDecimalScratchBytes = 24;

// Stores at `out` the text of printf's "%<width>.<precision>d" for `value`
// (at least `precision` digits, zero-padded on the left; then right-aligned
// with spaces in a field of `width` characters, the sign included) and
// returns the end of that text. `width` is at most 8 and `precision` from 1
// to 8 (printf writes no digit for 0 at precision 0; this always does). It
// may store scratch bytes past the end, never more than kDecimalScratchBytes
// from `out` in all; no terminating null is stored.
//
// Always inlined: a call per number would cost what the table saves, and the
// profile would count it in millions.
[[gnu::always_inline]] inline char* write_decimal(char* out, int value, int width, int precision) {
  // The magnitude in unsigned arithmetic: -INT_MIN does not fit in an int.
  auto magnitude = static_cast<unsigned>(value);
  const int sign = value < 0 ? 1 : 0;
  if (sign != 0) {
    magnitude = ~magnitude + 1U;
  }
  int digit_count = 1;
  for (unsigned bound = 10U; digit_count < 10 && magnitude >= bound; bound *= 10U) {
    ++digit_count;
  }
  const int zeros = precision > digit_count ? precision - digit_count : 0;
  const int text_length = sign + zeros + digit_count;
  const int padding = width > text_length ? width - text_length : 0;
  // Fixed-size stores of spaces and zeros, partly overwritten afterwards,
  // rather than a variable-length fill for every number.
  std::memset(out, ' ', 8);
  out += padding;
  *out = '-';
  out += sign;
  std::memset(out, '0', 8);
  out += zeros;
  char* const end = out + digit_count;
  // Digits from the right, two at a time: one division per pair.
  char* first = end;
  while (magnitude >= 100U) {
    first -= 2;
    std::memcpy(first, kDigitPairs + std::size_t{2} * (magnitude % 100U), 2);
    magnitude /= 100U;
  }
  if (magnitude >= 10U) {
    std::memcpy(first - 2, kDigitPairs + std::size_t{2} * magnitude, 2);
  } else {
    first[-1] = static_cast<char>('0' + magnitude);
  }
  return end;
}

// Stores the characters of the string literal `text`, without its null, at
// `out` and returns the end of them.
template <std::size_t Size>
[[gnu::always_inline]] inline char* write_text(char* out, const char (&text)[Size]) {
  std::memcpy(out, text, Size - 1);
  return out + (Size - 1);
}

#endif  // STUDENT_RANK_DECIMAL_H
