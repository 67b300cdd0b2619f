/*
 * Checks an in-place integer sort against shared cases, an empty array, and two other sorts on
 * random arrays.
 */
#include "bubblesort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "heapsort.h"
#include "sort_cases.h"

namespace {

TEST(Bubblesort, SortsTheFirstLengthElements) {
  std::vector<SortCase> cases = common_sort_cases();
  cases.push_back({"worked example", {4, 1, 3, 2}, 4, {1, 2, 3, 4}});
  expect_sorts(bubblesort, cases);
}

TEST(Bubblesort, ReadsNothingOfAnEmptyArray) {
  expect_reads_nothing_of_an_empty_array(bubblesort);
}

// Bubble sort, heap sort and std::sort give the same array.
TEST(Bubblesort, AgreesWithStdSortAndHeapsortOnRandomArrays) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937 random(3);
  for (int length : {2, 3, 17, 100, 600}) {
    for (int range : {2, 20, INT_MAX}) {
      std::vector<int> array = random_array(random, length, range);
      std::vector<int> want = array;
      std::sort(want.begin(), want.end());
      // Taken before either sort runs: both work in place, and each needs the unsorted values.
      std::vector<int> heap_sorted = array;
      heapsort(heap_sorted.data(), length);
      bubblesort(array.data(), length);
      EXPECT_EQ(array, want) << "length " << length << ", values up to " << range;
      // When this check fails alone, heapsort is at fault, since the array has just matched
      // std::sort's result.
      EXPECT_EQ(heap_sorted, array) << "length " << length << ", values up to " << range;
    }
  }
}

}  // namespace
