/*
 * Reads files through raw system calls, either whole or a line at a time. A whole read fills a
 * growing buffer until the kernel reports the end. SystemFiles keeps each path it opened with its
 * descriptor, and that list both refuses a second read and lets take hand the descriptor on.
 * LineReader slides one fixed buffer along its file, the unread bytes lying between start_ and
 * end_.
 */
#include "memory/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The whole text behind `file`, however long; nothing on an error of
// reading. Throws std::bad_alloc when the text does not fit in memory.
std::optional<std::string> read_whole(int file) {
  // Files of the kernel's show no size before they are read: the buffer
  // grows until a read finds the end.
  std::string content(4096, '\0');
  std::size_t size = 0;
  ssize_t got = 0;
  while ((got = read(file, content.data() + size, content.size() - size)) > 0 ||
         (got < 0 && errno == EINTR)) {
    size += got > 0 ? static_cast<std::size_t>(got) : 0;
    // A full buffer must grow before the next read: asking for zero bytes would return 0 and pass
    // for the end of the file.
    if (size == content.size()) {
      content.resize(2 * content.size());
    }
  }
  if (got < 0) {
    return std::nullopt;
  }
  content.resize(size);
  return content;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  try {
    text = read_whole(file);
  } catch (...) {
    close(file);
    throw;
  }
  close(file);
  return text;
}

SystemFiles::~SystemFiles() {
  for (const auto& [path, file] : opened_) {
    if (file >= 0) {
      close(file);
    }
  }
}

FileText SystemFiles::read(const std::string& path) {
  for (const auto& opened : opened_) {
    if (opened.first == path) {
      return {};
    }
  }
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return errno == ENOENT || errno == ENOTDIR ? FileText() : FileText::there_but_unreadable();
  }
  // Recorded before reading, so that the destructor closes the descriptor even if read_whole
  // throws.
  opened_.emplace_back(path, file);
  std::optional<std::string> text = read_whole(file);
  return text ? FileText(std::move(text)) : FileText::there_but_unreadable();
}

int SystemFiles::take(const std::string& path) {
  for (auto& [opened, file] : opened_) {
    if (opened == path) {
      const int taken = file;
      // The entry stays with -1: the destructor then leaves the descriptor to its new owner, and
      // the path still counts as read.
      file = -1;
      return taken;
    }
  }
  return -1;
}

LineReader::LineReader(const char* path) : file_(open(path, O_RDONLY | O_CLOEXEC)) {
  failed_ = file_ < 0;
}

LineReader::~LineReader() {
  if (file_ >= 0) {
    close(file_);
  }
}

bool LineReader::fill() {
  if (ended_ || failed_) {
    return false;
  }
  // Moves the unfinished line to the front, which makes room behind it for the rest.
  if (start_ > 0) {
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  ssize_t got = 0;
  do {
    got = ::read(file_, buffer_ + end_, kLongest - end_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    failed_ = true;
    return false;
  }
  if (got == 0) {
    ended_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

bool LineReader::next(std::string_view* line) {
  bool skipping = false;
  while (true) {
    const void* newline = std::memchr(buffer_ + start_, '\n', end_ - start_);
    if (newline != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer_);
      const std::size_t from = start_;
      start_ = at + 1;
      if (!skipping) {
        *line = std::string_view(buffer_ + from, at - from);
        return true;
      }
      skipping = false;
      continue;
    }
    // Also keeps fill from reading into no room, which would look like the end of the file.
    if (start_ == 0 && end_ == kLongest) {
      // A line longer than the buffer: dropped up to its newline.
      skipping = true;
      start_ = end_ = 0;
    }
    if (!fill()) {
      // After an error a partial line is dropped, as is the tail of an overlong one.
      if (failed_ || skipping || start_ == end_) {
        return false;
      }
      *line = std::string_view(buffer_ + start_, end_ - start_);
      start_ = end_;
      return true;
    }
  }
}
