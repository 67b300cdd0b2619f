/*
 * Compares the decimal writer with snprintf, which serves as the reference for each conversion in
 * a shared table. One test takes the values around each change in digit count, the other takes
 * random ones. Both pass the writer a width and precision that must mean the same as the format
 * string beside them.
 */
#include "decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Precision is the least number of digits, width the least number of characters: 7 under "%3.3d"
// is "007", and -7 is "-007".
struct Conversion {
  const char* format;
  int width;
  int precision;
};

// The conversions that the program prints with.
const Conversion kConversions[] = {{"%5d", 5, 1}, {"%3.3d", 3, 3}, {"%d", 0, 1}};

std::string printf_text(const char* format, int value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The text runs up to the returned end, so no closing null byte is needed.
std::string written(int value, int width, int precision) {
  char text[kDecimalScratchBytes];
  const char* end = write_decimal(text, value, width, precision);
  return std::string(static_cast<const char*>(text), end);
}

// Both sides of every change in the number of digits, on both signs.
std::vector<int> digit_count_boundaries() {
  std::vector<int> values = {0, INT_MAX, INT_MIN, INT_MIN + 1};
  // Counted in long long because the last step takes power to 10000000000, past the int range. A
  // power of 100 adds 99, 100, 101 and their negatives.
  for (long long power = 1; power <= 1000000000; power *= 10) {
    for (long long value : {power - 1, power, power + 1}) {
      values.push_back(static_cast<int>(value));
      values.push_back(static_cast<int>(-value));
    }
  }
  return values;
}

TEST(WriteDecimal, MatchesSnprintfAtEveryDigitCountBoundary) {
  for (const Conversion& c : kConversions) {
    for (int value : digit_count_boundaries()) {
      EXPECT_EQ(written(value, c.width, c.precision), printf_text(c.format, value))
          << c.format << " of " << value;
    }
  }
}

TEST(WriteDecimal, MatchesSnprintfOnRandomValues) {
  std::mt19937 random(4);
  std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
  std::uniform_int_distribution<int> small(-1200, 1200);
  for (int i = 0; i < 20000; ++i) {
    // Nearly all values drawn from the full range have nine or ten digits, so every other value is
    // a small one, where padding matters.
    const int value = i % 2 == 0 ? any(random) : small(random);
    for (const Conversion& c : kConversions) {
      ASSERT_EQ(written(value, c.width, c.precision), printf_text(c.format, value))
          << c.format << " of " << value;
    }
  }
}

}  // namespace
