// The plain forms in which the kernel's files give their figures, parsed
// strictly, and the arithmetic of figures that must not wrap.
#ifndef STUDENT_RANK_KERNEL_TEXT_H
#define STUDENT_RANK_KERNEL_TEXT_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A plain decimal number: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text);

// A file that holds one number and its newline.
std::optional<std::uint64_t> parse_value_file(std::string_view text);

// `text` cut at every `separator`; a final separator ends the last piece
// rather than starting an empty one.
std::vector<std::string_view> split(std::string_view text, char separator);

// What is left of `cap` beside `used`; 0 when used reaches it.
inline std::uint64_t left_of(std::uint64_t cap, std::uint64_t used) {
  return cap > used ? cap - used : 0;
}

#endif  // STUDENT_RANK_KERNEL_TEXT_H
