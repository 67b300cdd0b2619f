// The row formatter on arbitrary ints, widths and precisions: the bytes that
// snprintf writes for "%<width>.<precision>d", and no store beyond the
// scratch bytes that it promises.
//
// Input: the value (four bytes), then a byte each for the width (0 to 8) and
// the precision (1 to 8, as the program's conversions have it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "decimal.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const int value = input.integer();
  const int width = input.byte() % 9;
  const int precision = 1 + input.byte() % 8;

  // Exactly the promised scratch, so that AddressSanitizer sees any store past it.
  const auto out = std::make_unique<char[]>(kDecimalScratchBytes);
  char* end = write_decimal(out.get(), value, width, precision);
  require(end > out.get() && end <= out.get() + kDecimalScratchBytes,
          "write_decimal ended outside its scratch bytes");

  char want[64];
  const int want_length = std::snprintf(want, sizeof want, "%*.*d", width, precision, value);
  require(std::string(out.get(), end) == std::string(want, static_cast<std::size_t>(want_length)),
          "write_decimal differs from snprintf");
  return 0;
}
