#include "memory/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

std::optional<std::string> read_file(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return std::nullopt;
  }
  // Files of the kernel's show no size before they are read: the buffer
  // grows until a read finds the end.
  std::string content;
  std::size_t size = 0;
  ssize_t got = 0;
  try {
    content.resize(4096);
    while ((got = read(file, content.data() + size, content.size() - size)) > 0) {
      size += static_cast<std::size_t>(got);
      if (size == content.size()) {
        content.resize(2 * content.size());
      }
    }
  } catch (...) {
    close(file);
    throw;
  }
  close(file);
  if (got < 0) {
    return std::nullopt;
  }
  content.resize(size);
  return content;
}
