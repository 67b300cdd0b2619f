// heapsort and bubblesort on arbitrary int arrays, and sift on an arbitrary
// heap whose value at one node was replaced.
//
// Input: a byte of flags, the sift's node and heap size selectors and its
// replacement value (four bytes each), then the array, four bytes per int.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bubblesort.h"
#include "fuzz_input.h"
#include "heapsort.h"
#include "oracles.h"

namespace {

// Flag bits of the first byte.
constexpr std::uint8_t kFewDistinctValues = 1;  // values reduced to 0..7, so that ties abound
constexpr std::uint8_t kRawNode = 2;            // the node as given, in or out of the heap

// Whether every node of the subtree rooted at `node`, within `length`, holds
// at least the values of its children.
bool heap_below(const std::vector<int>& array, long long node, long long length) {
  if (node < 0 || node >= length) {
    return true;
  }
  for (long long child = 2 * node + 1; child <= 2 * node + 2 && child < length; ++child) {
    if (array[child] > array[node] || !heap_below(array, child, length)) {
      return false;
    }
  }
  return true;
}

void check_sorts(const std::vector<int>& input) {
  const int length = static_cast<int>(input.size());
  std::vector<int> want = input;
  std::sort(want.begin(), want.end());

  std::vector<int> heap_sorted = input;
  heapsort(heap_sorted.data(), length);
  require(std::is_sorted(heap_sorted.begin(), heap_sorted.end()), "heapsort left a descent");
  require(heap_sorted == want, "heapsort result is not a permutation of its input");

  std::vector<int> bubble_sorted = input;
  bubblesort(bubble_sorted.data(), length);
  require(std::is_sorted(bubble_sorted.begin(), bubble_sorted.end()), "bubblesort left a descent");
  require(bubble_sorted == heap_sorted, "bubblesort and heapsort disagree");
}

void check_sift(const std::vector<int>& array, unsigned node_selector, unsigned size_selector,
                int replacement, bool raw_node) {
  if (array.empty()) {
    return;
  }
  // A heap in a block of exactly its size, so that AddressSanitizer sees any
  // read at or beyond `length`.
  const auto heap_size = static_cast<int>(1 + size_selector % array.size());
  std::vector<int> heap(array.begin(), array.begin() + heap_size);
  std::make_heap(heap.begin(), heap.end());
  const int node =
      raw_node ? static_cast<int>(node_selector) : static_cast<int>(node_selector % heap_size);
  if (node >= 0 && node < heap_size) {
    // Only the heap property at `node` itself may now fail: what sift repairs.
    heap[static_cast<std::size_t>(node)] = replacement;
  }
  std::vector<int> want = heap;
  exchange_sift(want, node, heap_size);
  sift(heap.data(), node, heap_size);
  require(heap_below(heap, node, heap_size), "sift left a node below a greater child");
  require(heap == want, "sift differs from the level-by-level exchanges");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t flags = input.byte();
  const auto node_selector = static_cast<unsigned>(input.integer());
  const auto size_selector = static_cast<unsigned>(input.integer());
  const int replacement = input.integer();
  std::vector<int> array = input.integers();
  if ((flags & kFewDistinctValues) != 0) {
    for (int& value : array) {
      value &= 7;
    }
  }
  check_sorts(array);
  check_sift(array, node_selector, size_selector, replacement, (flags & kRawNode) != 0);
  return 0;
}
