// Cases and inputs shared by the tests of the two in-place sorts.
#ifndef STUDENT_RANK_TESTS_SORT_CASES_H
#define STUDENT_RANK_TESTS_SORT_CASES_H

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

struct SortCase {
  const char* name;
  std::vector<int> in;
  int length;
  std::vector<int> want;
};

using Sort = void (*)(int*, int);

// What any ascending in-place sort of the first `length` ints must do.
inline std::vector<SortCase> common_sort_cases() {
  return {
      {"two descending", {2, 1}, 2, {1, 2}},
      {"two ascending", {1, 2}, 2, {1, 2}},
      {"all equal", {7, 7, 7, 7}, 4, {7, 7, 7, 7}},
      {"ascending", {1, 2, 3, 4, 5}, 5, {1, 2, 3, 4, 5}},
      {"descending", {9, 7, 5, 3, 1, 0}, 6, {0, 1, 3, 5, 7, 9}},
      {"signed order", {3, -7, 0, -1}, 4, {-7, -1, 0, 3}},
      {"int extremes", {INT_MAX, 0, INT_MIN, -1}, 4, {INT_MIN, -1, 0, INT_MAX}},
      {"duplicates", {2, 9, 2, 1}, 4, {1, 2, 2, 9}},
      {"prefix only", {3, 2, 1, 0}, 3, {1, 2, 3, 0}},
      {"length one", {5, 1}, 1, {5, 1}},
      {"length zero", {5, 1}, 0, {5, 1}},
      {"negative length", {5, 1}, -3, {5, 1}},
      {"most negative length", {5, 1}, INT_MIN, {5, 1}},
  };
}

inline void expect_sorts(Sort sort, const std::vector<SortCase>& cases) {
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> array = c.in;
    sort(array.data(), c.length);
    EXPECT_EQ(array, c.want);
  }
}

// A sort given no element, by count, must not touch the (null) array.
inline void expect_reads_nothing_of_an_empty_array(Sort sort) {
  for (int length : {0, 1, -1, INT_MIN}) {
    sort(nullptr, length);
  }
}

// `length` values drawn from 1..range, or from the whole int range when
// `range` is INT_MAX.
inline std::vector<int> random_array(std::mt19937& random, int length, int range) {
  std::uniform_int_distribution<int> value(range == INT_MAX ? INT_MIN : 1, range);
  std::vector<int> array(static_cast<std::size_t>(length));
  for (int& cell : array) {
    cell = value(random);
  }
  return array;
}

#endif  // STUDENT_RANK_TESTS_SORT_CASES_H
