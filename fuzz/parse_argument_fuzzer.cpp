// Arbitrary text parsed as a count: within the int range it gives what atoi
// gives, beyond it INT_MAX or INT_MIN.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An argument reaches the program NUL-terminated: what follows a NUL byte
  // is not part of it.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* argument = text.c_str();
  // strtoll reads the same syntax as atoi and saturates at the long long
  // range, which holds every int and more.
  const long long wide = std::strtoll(argument, nullptr, 10);
  const int parsed = parse_argument(argument);
  require(parsed == std::clamp<long long>(wide, INT_MIN, INT_MAX),
          "parse_argument differs from strtoll clamped to the int range");
  if (wide >= INT_MIN && wide <= INT_MAX) {
    require(parsed == std::atoi(argument), "parse_argument differs from atoi within the int range");
  }
  return 0;
}
