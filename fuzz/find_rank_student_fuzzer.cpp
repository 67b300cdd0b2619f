// find_rank_student over a sequence of lookups that hop between two sorted
// columns of arbitrary ints, each at some count, the two columns either apart
// or taking turns in one block: every answer is the one a linear scan from
// the top of the counted elements gives, whatever the calls before it left.
//
// Input: a byte of flags, the sizes of the two columns (a byte each), their
// ints (four bytes each), then two bytes per lookup: which column and how
// of its elements are counted, then which value is looked up.
#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "oracles.h"
#include "student_rank.h"

namespace {

constexpr std::uint8_t kFewDistinctValues = 1;  // values reduced to 1..20, as grades are
constexpr std::uint8_t kOneBlock = 2;           // both columns live in the same block

// The values worth looking up in the first `count` elements: each of them,
// their neighbours (present or not), and the extremes.
std::vector<int> candidates(const std::vector<int>& sorted, int count) {
  std::vector<int> values = {INT_MIN, INT_MAX, 0};
  for (int i = 0; i < count; ++i) {
    const int value = sorted[static_cast<std::size_t>(i)];
    values.push_back(value);
    if (value > INT_MIN) {
      values.push_back(value - 1);
    }
    if (value < INT_MAX) {
      values.push_back(value + 1);
    }
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t flags = input.byte();
  std::array<std::vector<int>, 2> columns;
  const std::array<std::size_t, 2> sizes = {input.byte(), input.byte()};
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < sizes[c]; ++i) {
      int value = input.integer();
      if ((flags & kFewDistinctValues) != 0) {
        value = static_cast<int>(static_cast<unsigned>(value) % 20U) + 1;
      }
      columns[c].push_back(value);
    }
    std::sort(columns[c].begin(), columns[c].end());
  }
  // With one block, the column asked for is copied into it first, over the
  // other one: the same address then holds another column.
  std::vector<int> block(std::max(sizes[0], sizes[1]));
  std::size_t in_block = 2;
  do {
    const std::uint8_t which = input.byte();
    const std::uint8_t pick = input.byte();
    const std::size_t c = which & 1U;
    const std::vector<int>& column = columns[c];
    // The whole column, or 0 to its size: the same block at other counts.
    const int whole = static_cast<int>(column.size());
    const int count = (which & 2U) != 0 ? whole : static_cast<int>((which >> 2U) % (whole + 1U));
    int* address = columns[c].data();
    if ((flags & kOneBlock) != 0) {
      if (in_block != c) {
        std::copy(column.begin(), column.end(), block.begin());
        in_block = c;
      }
      address = block.data();
    }
    const std::vector<int> values = candidates(column, count);
    const int grade = values[pick % values.size()];
    require(find_rank_student(grade, address, count) == linear_rank(grade, column.data(), count),
            "find_rank_student differs from the linear scan");
  } while (input.remaining() != 0);
  return 0;
}
