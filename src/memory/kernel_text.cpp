/*
 * Turns kernel text into numbers, pieces and mount fields, giving nothing as soon as the form is
 * broken. The pieces and the fields of a MountLine are views into the caller's text, which must
 * outlive them. Only unescape_mount_field builds a new string, so a mount line can be cut first
 * and just the fields of interest decoded.
 */
#include "memory/kernel_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops quietly at the first non-digit, so "12 kB" would pass as 12 without the check
  // of stop; overflow shows in error.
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
    // With ',' the text "a,,b," gives "a", "" and "b".
    const std::size_t end = std::min(text.find(separator), text.size());
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pieces;
}

std::optional<MountLine> parse_mount_line(std::string_view line) {
  // Cut field by field, so that a table of thousands of lines costs no
  // allocation: six fields, the optional ones, "-", and three more.
  std::string_view rest = line;
  const auto next = [&rest]() {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return piece;
  };
  std::array<std::string_view, 6> head;
  for (std::string_view& field : head) {
    if (rest.empty()) {
      return std::nullopt;
    }
    field = next();
    if (field == "-") {
      return std::nullopt;
    }
  }
  bool dash = false;
  // There may be no optional field at all, so the dash can come first.
  while (!dash && !rest.empty()) {
    dash = next() == "-";
  }
  std::array<std::string_view, 3> tail;
  for (std::string_view& field : tail) {
    if (rest.empty()) {
      return std::nullopt;
    }
    field = next();
  }
  if (!dash || !rest.empty()) {
    return std::nullopt;
  }
  return MountLine{head[0], head[3], head[4], tail[0], tail[2]};
}

std::optional<std::string> unescape_mount_field(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      text += field[i];
      continue;
    }
    if (field.size() - i < 4) {
      return std::nullopt;
    }
    // For \040 the code runs 0, 4, 32, a space; three digits can reach 511, hence the bound of one
    // byte below.
    int code = 0;
    for (std::size_t digit = i + 1; digit <= i + 3; ++digit) {
      if (field[digit] < '0' || field[digit] > '7') {
        return std::nullopt;
      }
      code = code * 8 + (field[digit] - '0');
    }
    if (code > 0377) {
      return std::nullopt;
    }
    text += static_cast<char>(code);
    i += 3;
  }
  return text;
}
