// The kernel's files as the memory check reads them: through one reader, a
// function from a path to its text (nothing when the file cannot be read),
// so that tests can hand it texts instead of the system's.
#ifndef STUDENT_RANK_MEMORY_KERNEL_FILES_H
#define STUDENT_RANK_MEMORY_KERNEL_FILES_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// "Nothing known from this source": no bound at all.
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// The text of the file at a path, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The whole text of the file at `path`, however long, by system calls (the
// first file stream of a process costs more than all the files that the
// check reads); nothing when it cannot be opened or read to its end. Throws
// std::bad_alloc when the text does not fit in memory.
std::optional<std::string> read_file(const std::string& path);

#endif  // STUDENT_RANK_MEMORY_KERNEL_FILES_H
