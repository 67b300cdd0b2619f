/*
 * Checks sorting, the sift step beneath it and row printing against independent expectations:
 * std::sort, a reference that exchanges values step by step, and text formatted by the printf_row
 * oracle. Sort and sift tests work on copies of fixed or seeded random arrays, so a failure
 * repeats with the same data. The printing tests share one row counter with everything else in the
 * process, so each asks for the next row number before it captures output and builds its expected
 * text from that number, not from a fixed one.
 */
#include "heapsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "oracles.h"
#include "sort_cases.h"

namespace {

TEST(Heapsort, SortsTheFirstLengthElements) {
  std::vector<SortCase> cases = common_sort_cases();
  cases.push_back({"worked example", {12, 20, 12, 5}, 4, {5, 12, 12, 20}});
  // Node 1 and its child node 3 both hold 9, so the sort meets a parent that equals its larger
  // child.
  cases.push_back({"equal to larger child", {3, 9, 4, 9, 7}, 5, {3, 4, 7, 9, 9}});
  cases.push_back({"equal children", {1, 5, 5}, 3, {1, 5, 5}});
  expect_sorts(heapsort, cases);
}

TEST(Heapsort, ReadsNothingOfAnEmptyArray) {
  expect_reads_nothing_of_an_empty_array(heapsort);
}

TEST(Heapsort, AgreesWithStdSortOnRandomArrays) {
  std::mt19937 random(20261222);
  for (int length : {2, 3, 10, 64, 101, 1000, 4097}) {
    // The small ranges fill the longer arrays with duplicates, while INT_MAX makes the values
    // nearly all distinct.
    for (int range : {2, 20, INT_MAX}) {
      std::vector<int> array = random_array(random, length, range);
      std::vector<int> want = array;
      std::sort(want.begin(), want.end());
      heapsort(array.data(), length);
      EXPECT_EQ(array, want) << "length " << length << ", values up to " << range;
    }
  }
}

// One call of sift on a copy of the input; the whole array is compared, so cells at or past the
// length must come back unchanged.
struct SiftCase {
  const char* name;
  std::vector<int> in;
  int node;
  int length;
  std::vector<int> want;
};

// The expected arrays fix the exact arrangement, not just a valid heap. In the two-level case, 3
// at node 0 changes places with 9 at node 1, then with 9 at node 3, whose children would lie past
// length 5, giving 9 9 4 3 7. On a tie the left child moves up, so 1 5 5 becomes 5 1 5. For a node
// near INT_MAX, computing a child index as 2 * node + 1 in int would overflow.
TEST(Sift, LeavesTheArrangementOfTheExchanges) {
  const std::vector<SiftCase> cases = {
      {"node equal to its larger child stays", {3, 9, 4, 9, 7}, 1, 5, {3, 9, 4, 9, 7}},
      {"value travels down two levels", {3, 9, 4, 9, 7}, 0, 5, {9, 9, 4, 3, 7}},
      {"left child wins a tie", {1, 5, 5}, 0, 3, {5, 1, 5}},
      {"right child strictly greater", {1, 5, 6}, 0, 3, {6, 5, 1}},
      {"children beyond length are ignored", {1, 5, 6}, 0, 1, {1, 5, 6}},
      {"only the left child inside", {1, 5, 6}, 0, 2, {5, 1, 6}},
      {"node without children", {1, 5, 6}, 2, 3, {1, 5, 6}},
      {"node past the heap", {1, 5, 6}, 7, 3, {1, 5, 6}},
      {"node near INT_MAX", {1, 5, 6}, INT_MAX, 3, {1, 5, 6}},
  };
  for (const SiftCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> array = c.in;
    sift(array.data(), c.node, c.length);
    EXPECT_EQ(array, c.want);
  }
}

// Every step of the heap sort leaves the array as the exchanges would.
TEST(Sift, MatchesTheExchangesAtEveryStepOfTheSort) {
  std::mt19937 random(7);
  for (int length : {1, 2, 5, 16, 33, 500}) {
    for (int range : {3, 20, 1000}) {
      std::vector<int> array = random_array(random, length, range);
      std::vector<int> reference = array;
      // Nodes are sifted from the middle down to the root, so both subtrees of a node are already
      // heaps when its turn comes. For length 5 the first node is 2, whose children would be 5 and
      // 6, so that step changes nothing.
      for (int i = length / 2; i >= 0; --i) {
        sift(array.data(), i, length);
        exchange_sift(reference, i, length);
        ASSERT_EQ(array, reference) << "build, node " << i;
      }
      // Here i is both the last cell of the heap and the heap's size once the largest value has
      // been swapped there: with five cells, the root goes to cell 4 and the sift covers cells 0
      // to 3.
      for (int i = length - 1; i > 0; --i) {
        std::swap(array[0], array[static_cast<std::size_t>(i)]);
        std::swap(reference[0], reference[static_cast<std::size_t>(i)]);
        sift(array.data(), 0, i);
        exchange_sift(reference, 0, i);
        ASSERT_EQ(array, reference) << "extraction, size " << i;
      }
    }
  }
}

TEST(PrintArray, PrintsTheNumberedPrefixAndEveryCell) {
  std::vector<int> cells = {-1, 20, 7, 123456, 0, -12345, INT_MIN};
  const int row = next_row_number();
  const std::string line = capture_stdout([&] { print_array(cells.data(), 7); });
  EXPECT_EQ(line, printf_row(row, cells));
}

// A zero or negative length prints a row without cells and still advances the counter by one, so
// the three calls take consecutive numbers. The null pointer means that no cell may be read.
TEST(PrintArray, EmptyRowStillUsesARowNumber) {
  const int row = next_row_number();
  const std::string lines = capture_stdout([] {
    print_array(nullptr, 0);
    print_array(nullptr, -5);
    print_array(nullptr, INT_MIN);
  });
  EXPECT_EQ(lines, printf_row(row, {}) + printf_row(row + 1, {}) + printf_row(row + 2, {}));
}

TEST(PrintArray, CellsMatchSnprintfAtEveryDigitCountBoundary) {
  std::vector<int> cells = {0,  9,  10,  99,  100,  999,  1000,  9999,  10000,  99999,   100000,
                            -1, -9, -10, -99, -100, -999, -1000, -9999, -10000, INT_MIN, INT_MAX};
  const int row = next_row_number();
  const std::string line =
      capture_stdout([&] { print_array(cells.data(), static_cast<int>(cells.size())); });
  EXPECT_EQ(line, printf_row(row, cells));
}

// Rows longer than any line buffer: the pieces must join without a byte lost
// or doubled wherever a cell falls at the end of a piece.
TEST(PrintArray, LongRowsMatchSnprintf) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
  std::vector<std::vector<int>> rows;
  // Sixteen consecutive lengths of the widest int value move the end of the row by one cell at a
  // time.
  for (int length = 335; length <= 350; ++length) {
    rows.emplace_back(static_cast<std::size_t>(length), INT_MIN);
  }
  for (int length : {700, 1000, 5000}) {
    rows.emplace_back();
    for (int i = 0; i < length; ++i) {
      // Mixing random values with -1 and 20 varies the cell widths, so cell ends fall at irregular
      // offsets.
      rows.back().push_back(i % 3 == 0 ? any(random) : i % 3 == 1 ? -1 : 20);
    }
  }
  for (const auto& cells : rows) {
    std::vector<int> copy = cells;
    const int row = next_row_number();
    const std::string line =
        capture_stdout([&] { print_array(copy.data(), static_cast<int>(copy.size())); });
    ASSERT_EQ(line, printf_row(row, cells)) << cells.size() << " cells";
  }
}

// Row numbers keep three digits up to 999 and widen at each power of ten,
// each line as printf prints it. The counter is the process's and nothing
// resets it, so the test starts wherever the tests before it left it and
// prints up to the next power of ten from 1000 on: from a fresh process,
// 000 to 1000.
TEST(PrintArray, RowNumbersGrowPastThreeDigits) {
  std::vector<int> cells = {7, -1};
  const int first = next_row_number();
  long long boundary = 1000;
  // The boundary ends strictly above the first number: a start at 999 gives 1000, but a start at
  // 1000 gives 10000, so the run always crosses a change of width.
  while (boundary <= first) {
    boundary *= 10;
  }
  const auto last = static_cast<int>(boundary);
  const std::string lines = capture_stdout([&] {
    for (int i = first; i <= last; ++i) {
      print_array(cells.data(), 2);
    }
  });
  std::string want;
  for (int i = first; i <= last; ++i) {
    want += printf_row(i, cells);
  }
  // A whole-text comparison would print every line on failure: report the
  // first line that differs instead.
  const auto difference = std::mismatch(lines.begin(), lines.end(), want.begin(), want.end());
  // Returns up to 40 characters from the start of the line around the position. On the first line
  // rfind finds no line feed and returns npos, and adding 1 wraps it to 0, the start of the text.
  const auto line_start = [](const std::string& text, std::string::const_iterator at) {
    return text.substr(text.rfind('\n', static_cast<std::size_t>(at - text.begin())) + 1, 40);
  };
  EXPECT_TRUE(difference.first == lines.end() && difference.second == want.end())
      << "rows " << first << " to " << last << ": printed " << line_start(lines, difference.first)
      << "\nwanted  " << line_start(want, difference.second);
}

}  // namespace
