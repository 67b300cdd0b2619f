#include "heapsort.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

void generate_array(int* array, int length) {
  static int first_call = 1;
  if (first_call != 0) {
    first_call = 0;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  }
  for (int i = 0; i < length; ++i) {
    array[i] = std::rand() % 20 + 1;
  }
}

void print_array(int* array, int length) {
  static int count = 0;
  std::printf("(%3.3d) Array : ", count);
  // Past INT_MAX the numbering wraps to INT_MIN instead of overflowing.
  count = static_cast<int>(static_cast<unsigned>(count) + 1U);
  for (int i = 0; i < length; ++i) {
    std::printf("%5d ", array[i]);
  }
  std::putchar('\n');
}

void sift(int* array, int node, int length) {
  // 64-bit child indices: 2 * node + 2 overflows an int near INT_MAX.
  long long hole = node;
  long long left_node = 2 * hole + 1;
  if (node < 0 || left_node >= length) {
    return;
  }
  // The parent's value travels down as a hole and is stored once, where the
  // level-by-level exchanges would leave it.
  const int value = array[hole];
  while (left_node < length) {
    long long largest_node = hole;
    int largest_value = value;
    if (array[left_node] > largest_value) {
      largest_node = left_node;
      largest_value = array[left_node];
    }
    const long long right_node = left_node + 1;
    if (right_node < length && array[right_node] > largest_value) {
      largest_node = right_node;
      largest_value = array[right_node];
    }
    if (largest_node == hole) {
      break;
    }
    array[hole] = largest_value;
    hole = largest_node;
    left_node = 2 * hole + 1;
  }
  array[hole] = value;
}

void heapsort(int* array, int length) {
  if (length < 2) {
    return;
  }
  for (int i = length / 2; i >= 0; --i) {
    sift(array, i, length);
  }
  for (int i = length - 1; i > 0; --i) {
    const int temp_value = array[0];
    array[0] = array[i];
    array[i] = temp_value;
    sift(array, 0, i);
  }
}
