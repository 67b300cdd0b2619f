// Shared by the fuzz targets: reading ints out of the fuzzer's bytes, and
// failing loudly enough for libFuzzer to keep the input.
#ifndef STUDENT_RANK_FUZZ_FUZZ_INPUT_H
#define STUDENT_RANK_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The bytes of one fuzz input, consumed from the front.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The next byte, or 0 once the input is used up.
  std::uint8_t byte() {
    std::uint8_t value = 0;
    take(&value, 1);
    return value;
  }

  // The next four bytes as an int (zero bytes past the end).
  int integer() {
    int value = 0;
    take(&value, sizeof value);
    return value;
  }

  // The number of bytes not consumed yet.
  std::size_t remaining() const {
    return size_;
  }

  // All the whole ints left.
  std::vector<int> integers() {
    std::vector<int> values;
    while (size_ >= sizeof(int)) {
      values.push_back(integer());
    }
    return values;
  }

 private:
  void take(void* out, std::size_t length) {
    const std::size_t available = length < size_ ? length : size_;
    std::memcpy(out, data_, available);
    data_ += available;
    size_ -= available;
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

// Ends the process with `what` on standard error when `holds` is false, so
// that libFuzzer records the input as a crash.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

#endif  // STUDENT_RANK_FUZZ_FUZZ_INPUT_H
