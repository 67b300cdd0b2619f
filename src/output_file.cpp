#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Written data is written back and dropped in windows of this size. Two of
// them are in the page cache at most: the one being written and the one
// being written back, whose writeback the disk does while the program
// prints the next.
constexpr off_t kWindow = off_t{2} << 20;

// What stdio may hand over beyond a window in one write (the buffer that
// main gives stdout), and the partial pages at the edges of the windows.
constexpr std::uint64_t kSlack = std::uint64_t{128} * 1024;

struct WriteBack {
  int file = STDOUT_FILENO;
  off_t window_start = -1;    // where the window being written starts
  off_t window_bytes = 0;     // written into it so far
  off_t previous_start = -1;  // the window being written back, if any
};

WriteBack write_back;

// Ends the window at the file's offset now: starts its writeback, then waits
// for the writeback of the window before it, started one window ago, and
// drops that window's pages, clean by now.
void end_window(WriteBack* state) {
  const off_t end = lseek(state->file, 0, SEEK_CUR);
  if (end < state->window_start) {
    state->window_start = end;
    state->window_bytes = 0;
    return;
  }
  sync_file_range(state->file, state->window_start, end - state->window_start,
                  SYNC_FILE_RANGE_WRITE);
  if (state->previous_start >= 0 && state->previous_start < state->window_start) {
    const off_t length = state->window_start - state->previous_start;
    sync_file_range(
        state->file, state->previous_start, length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    posix_fadvise(state->file, state->previous_start, length, POSIX_FADV_DONTNEED);
  }
  state->previous_start = state->window_start;
  state->window_start = end;
  state->window_bytes = 0;
}

// stdout's write: all of `size` bytes, or fewer with errno set by the write
// that failed, which stdio then records as the stream's error.
ssize_t write_and_drop(void* cookie, const char* data, std::size_t size) {
  auto* state = static_cast<WriteBack*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(state->file, data + done, size - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (state->window_start < 0) {
    // Found from the offset after the first write, which holds for a file
    // opened for appending too.
    state->window_start = lseek(state->file, 0, SEEK_CUR) - static_cast<off_t>(done);
  }
  state->window_bytes += static_cast<off_t>(done);
  if (state->window_bytes >= kWindow) {
    const int saved_errno = errno;
    end_window(state);
    errno = saved_errno;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::uint64_t bound_output_cache() {
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
    return 0;
  }
  const cookie_io_functions_t functions{nullptr, write_and_drop, nullptr, nullptr};
  FILE* stream = fopencookie(&write_back, "w", functions);
  if (stream == nullptr) {
    return 0;
  }
  // glibc's stdout is a variable that a program may set; printf, puts and
  // fwrite to stdout all go through it.
  stdout = stream;
  return 2 * static_cast<std::uint64_t>(kWindow) + kSlack;
}
