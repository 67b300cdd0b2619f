// The plain forms in which the kernel's files give their figures and their
// mount table, parsed strictly.
#ifndef STUDENT_RANK_MEMORY_KERNEL_TEXT_H
#define STUDENT_RANK_MEMORY_KERNEL_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A plain decimal number: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text);

// A file that holds one number and its newline.
std::optional<std::uint64_t> parse_value_file(std::string_view text);

// `text` cut at every `separator`; a final separator ends the last piece
// rather than starting an empty one.
std::vector<std::string_view> split(std::string_view text, char separator);

// The fields of one line of /proc/self/mountinfo that the program reads, as
// they stand (escaped):
// id parent major:minor root mount-point options [optional...] - type source super-options
struct MountLine {
  std::string_view id;
  std::string_view root;
  std::string_view mount_point;
  std::string_view type;
  std::string_view super_options;
};

// A line of mountinfo cut into its fields; nothing when it is not of that
// form.
std::optional<MountLine> parse_mount_line(std::string_view line);

// A field of mountinfo with the kernel's octal escapes (\040 for a space,
// \054 for a comma in an option's value, \134 for a backslash ...) decoded;
// nothing for a stray backslash.
std::optional<std::string> unescape_mount_field(std::string_view field);

#endif  // STUDENT_RANK_MEMORY_KERNEL_TEXT_H
