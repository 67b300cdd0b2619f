#include "command_line.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

const char* program_name(int argc, char** argv) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "student_rank";
}

int parse_argument(const char* text) {
  // strtol takes the white space, sign and digits that atoi takes and
  // saturates at the long range, which holds the int range: the clamp
  // finishes the saturation.
  return static_cast<int>(std::clamp<long>(std::strtol(text, nullptr, 10), INT_MIN, INT_MAX));
}
