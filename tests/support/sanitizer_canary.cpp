// A program with one deliberate fault per argument, built with the same
// sanitizer flags as the suite: `sanitizer_canary FAULT N` commits FAULT with
// sizes taken from N (so that the optimiser cannot see it coming), then prints
// "survived". With "none" it commits nothing.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[gnu::noinline]] int read_past_the_end(int n) {
  int* block = static_cast<int*>(std::malloc(static_cast<std::size_t>(n) * sizeof(int)));
  std::memset(block, 0, static_cast<std::size_t>(n) * sizeof(int));
  const int value = block[n];
  std::free(block);
  return value;
}

[[gnu::noinline]] int read_after_free(int n) {
  int* block = static_cast<int*>(std::malloc(static_cast<std::size_t>(n) * sizeof(int)));
  block[0] = n;
  std::free(block);
  return block[0];
}

[[gnu::noinline]] int leak(int n) {
  int* block = static_cast<int*>(std::malloc(static_cast<std::size_t>(n) * sizeof(int)));
  block[0] = n;
  static int* volatile forgotten;
  forgotten = block;
  forgotten = nullptr;
  return 0;
}

[[gnu::noinline]] int overflow_int(int n) {
  return INT_MAX + n;
}

[[gnu::noinline]] int shift_too_far(int n) {
  return 1 << (31 + n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const char* fault = argv[1];
  const int n = std::atoi(argv[2]);
  int result = 0;
  if (std::strcmp(fault, "heap-buffer-overflow") == 0) {
    result = read_past_the_end(n);
  } else if (std::strcmp(fault, "heap-use-after-free") == 0) {
    result = read_after_free(n);
  } else if (std::strcmp(fault, "memory-leak") == 0) {
    result = leak(n);
  } else if (std::strcmp(fault, "signed-integer-overflow") == 0) {
    result = overflow_int(n);
  } else if (std::strcmp(fault, "shift-exponent") == 0) {
    result = shift_too_far(n);
  } else if (std::strcmp(fault, "none") != 0) {
    return 2;
  }
  std::printf("survived %d\n", result);
  return 0;
}
