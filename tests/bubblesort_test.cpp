/*
 * Checks that bubblesort puts the first `length` ints of an array in ascending order, in place,
 * and leaves what follows alone. Fixed cases cover the edges, null pointers cover the lengths with
 * nothing to compare, and random arrays are compared with std::sort and heapsort.
 */
#include "bubblesort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "heapsort.h"

namespace {

struct SortCase {
  const char* name;
  std::vector<int> in;
  // Passed apart from the size of `in`, so it may be smaller: in "prefix only", 3 of {3, 2, 1, 0}
  // are sorted and the 0 stays last.
  int length;
  std::vector<int> want;
};

TEST(Bubblesort, SortsTheFirstLengthElements) {
  const std::vector<SortCase> cases = {
      {"worked example", {4, 1, 3, 2}, 4, {1, 2, 3, 4}},
      {"ascending", {1, 2, 3}, 3, {1, 2, 3}},
      {"all equal", {7, 7, 7, 7}, 4, {7, 7, 7, 7}},
      {"two descending", {5, 3}, 2, {3, 5}},
      {"descending", {3, 2, 1}, 3, {1, 2, 3}},
      {"int extremes", {INT_MAX, INT_MIN, 0, -1}, 4, {INT_MIN, -1, 0, INT_MAX}},
      {"duplicates", {2, 9, 2, 1}, 4, {1, 2, 2, 9}},
      {"prefix only", {3, 2, 1, 0}, 3, {1, 2, 3, 0}},
      {"length one", {2, 1}, 1, {2, 1}},
      {"length zero", {2, 1}, 0, {2, 1}},
      {"negative length", {2, 1}, INT_MIN, {2, 1}},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> array = c.in;
    bubblesort(array.data(), c.length);
    EXPECT_EQ(array, c.want);
  }
}

TEST(Bubblesort, ReadsNothingOfAnEmptyArray) {
  bubblesort(nullptr, 0);
  // One element has no neighbour to compare with, so even length 1 must not touch the pointer.
  bubblesort(nullptr, 1);
  bubblesort(nullptr, -1);
  bubblesort(nullptr, INT_MIN);
}

// Bubble sort, heap sort and std::sort give the same array.
TEST(Bubblesort, AgreesWithStdSortAndHeapsortOnRandomArrays) {
  std::mt19937 random(3);
  for (int length : {2, 3, 17, 100, 600}) {
    for (int range : {2, 20, INT_MAX}) {
      // The small ranges force duplicates: 600 cells hold at most 2 or 20 distinct values. INT_MAX
      // stands for the whole int range, negatives included.
      std::uniform_int_distribution<int> value(range == INT_MAX ? INT_MIN : 1, range);
      std::vector<int> array(static_cast<std::size_t>(length));
      for (int& cell : array) {
        cell = value(random);
      }
      std::vector<int> want = array;
      std::sort(want.begin(), want.end());
      std::vector<int> heap_sorted = array;
      heapsort(heap_sorted.data(), length);
      bubblesort(array.data(), length);
      EXPECT_EQ(array, want) << "length " << length << ", values up to " << range;
      EXPECT_EQ(heap_sorted, array) << "length " << length << ", values up to " << range;
    }
  }
}

}  // namespace
