/*
 * Turns text into numbers and pieces; the pieces are views into the caller's text, which must
 * outlive them.
 */
#include "kernel_text.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <system_error>

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit, so "12 kB" leaves `stop` short of `end` and is
  // refused.
  if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() ||
      stop != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> parse_value_file(std::string_view text) {
  if (text.empty() || text.back() != '\n') {
    return std::nullopt;
  }
  return parse_number(text.substr(0, text.size() - 1));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    pieces.push_back(text.substr(0, end));
    // After a last piece without separator, end + 1 lies past the text, which remove_prefix does
    // not allow.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pieces;
}
