#include "heapsort.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "decimal.h"
#include "printed_format.h"
#include "status_line/progress_counters.h"

void generate_array(int* array, int length) {
  static int first_call = 1;
#if defined(__GLIBC__)
  // glibc's rand() is random() on one process-wide state, behind a lock
  // that every draw takes and releases: most of what a draw costs. The same
  // generator on a state of our own draws without it. rand()'s state is 128
  // bytes (the additive feedback generator of degree 31, TYPE_3), and
  // initstate_r seeds it through srandom_r as srand() does, so the sequence
  // is rand()'s. The state's words must be int32_t-aligned, and the struct
  // must start zeroed: initstate_r reads the fields of a state it had before.
  static std::int32_t state[32] = {};
  static random_data generator = {};
  if (first_call != 0) {
    first_call = 0;
    initstate_r(static_cast<unsigned>(std::time(nullptr)), reinterpret_cast<char*>(state),
                sizeof state, &generator);
  }
  for (int i = 0; i < length; ++i) {
    std::int32_t draw = 0;
    random_r(&generator, &draw);
    array[i] = draw % 20 + 1;
  }
#else
  if (first_call != 0) {
    first_call = 0;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  }
  for (int i = 0; i < length; ++i) {
    array[i] = std::rand() % 20 + 1;
  }
#endif
}

void sift(int* array, int node, int length) {
  // 64-bit child indices: 2 * node + 2 overflows an int near INT_MAX.
  const long long size = length;
  long long hole = node;
  long long child = 2 * hole + 1;
  if (node < 0 || child >= size) {
    return;
  }
  // The parent's value travels down as a hole and is stored once, where the
  // level-by-level exchanges would leave it. The larger child is the right
  // one only when strictly greater, and the hole moves only below a child
  // strictly greater than the value: the exchanges' own tie rules.
  const int value = array[hole];
  if (child + 1 < size) {
    int left = array[child];
    int right = array[child + 1];
    for (;;) {
      // The four grandchildren are read before the choice between their
      // parents is known, so that the next level's pair is at hand: it
      // halves the chain of dependent loads that bounds the descent.
      const long long grandchild = 2 * child + 1;
      const bool deeper = grandchild + 3 < size;
      int left_left = 0;
      int left_right = 0;
      int right_left = 0;
      int right_right = 0;
      if (deeper) {
        left_left = array[grandchild];
        left_right = array[grandchild + 1];
        right_left = array[grandchild + 2];
        right_right = array[grandchild + 3];
      }
      const bool go_right = right > left;
      const int larger = go_right ? right : left;
      if (larger <= value) {
        array[hole] = value;
        return;
      }
      array[hole] = larger;
      hole = child + static_cast<long long>(go_right);
      child = 2 * hole + 1;
      if (!deeper) {
        break;
      }
      left = go_right ? right_left : left_left;
      right = go_right ? right_right : left_right;
    }
  }
  // The last levels, where some grandchild lies beyond the heap.
  while (child + 1 < size) {
    const int left = array[child];
    const int right = array[child + 1];
    const bool go_right = right > left;
    const int larger = go_right ? right : left;
    if (larger <= value) {
      break;
    }
    array[hole] = larger;
    hole = child + static_cast<long long>(go_right);
    child = 2 * hole + 1;
  }
  if (child + 1 == size && array[child] > value) {
    array[hole] = array[child];
    hole = child;
  }
  array[hole] = value;
}

void heapsort(int* array, int length) {
  // The build phase runs from length / 2 (truncated toward zero) down to 0,
  // so that a length of 1, 0 or -1 still sifts once: index 0 has no child
  // below such a length, and that sift reads nothing.
  for (int i = length / 2; i >= 0; --i) {
    sift(array, i, length);
  }
  // From 0 for the lengths of no element, where length - 1 could overflow.
  for (int i = length > 0 ? length - 1 : 0; i > 0; --i) {
    const int temp_value = array[0];
    array[0] = array[i];
    array[i] = temp_value;
    sift(array, 0, i);
    // The status line's measure of a sort that takes seconds: a store a pop,
    // against the depth of the heap's steps that each pop takes.
    progress_rows(length - i);
  }
}

void print_array(int* array, int length) {
  static int count = 0;
  const int row_number = count;
  // Past INT_MAX the numbering wraps to INT_MIN instead of overflowing.
  count = static_cast<int>(static_cast<unsigned>(count) + 1U);
  // The line is assembled in a buffer and handed to stdout in one piece, or
  // in a few for a row too long for the buffer.
  char line[4096];
  char* end = write_text(line, kRowNumberOpen);
  end = write_decimal(end, row_number, kRowNumberDigits, kRowNumberDigits);
  end = write_text(end, kRowNumberClose);
  for (int i = 0; i < length; ++i) {
    // Room for this cell, its end and the newline that may follow it.
    if (line + sizeof line - end < kDecimalScratchBytes + static_cast<long>(sizeof kCellEnd)) {
      std::fwrite(line, 1, static_cast<std::size_t>(end - line), stdout);
      end = line;
    }
    end = write_decimal(end, array[i], kCellWidth, 1);
    end = write_text(end, kCellEnd);
  }
  *end++ = '\n';
  std::fwrite(line, 1, static_cast<std::size_t>(end - line), stdout);
}
