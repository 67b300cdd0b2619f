#include "output/standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

struct Output {
  int file = STDOUT_FILENO;  // -1 when descriptor 1 is not open
  int error = 0;             // errno of the first write that failed; then nothing is written
  bool write_back = false;
  off_t window_start = -1;    // where the window being written starts
  off_t window_bytes = 0;     // written into it so far
  off_t previous_start = -1;  // the window being written back, if any
};

Output output;
FILE* original_stdout = nullptr;

// Ends the window at the file's offset now: starts its writeback, then waits
// for the writeback of the window before it, started one window ago, and
// drops that window's pages, clean by now. Returns 0, or the errno of a
// writeback that failed: the disk's refusal of data written before.
int end_window(Output* state) {
  const off_t end = lseek(state->file, 0, SEEK_CUR);
  if (end < 0) {
    return errno;
  }
  if (end < state->window_start) {
    state->window_start = end;
    state->window_bytes = 0;
    return 0;
  }
  if (sync_file_range(state->file, state->window_start, end - state->window_start,
                      SYNC_FILE_RANGE_WRITE) != 0) {
    return errno;
  }
  if (state->previous_start >= 0 && state->previous_start < state->window_start) {
    const off_t length = state->window_start - state->previous_start;
    if (sync_file_range(state->file, state->previous_start, length,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      return errno;
    }
    posix_fadvise(state->file, state->previous_start, length, POSIX_FADV_DONTNEED);
  }
  state->previous_start = state->window_start;
  state->window_start = end;
  state->window_bytes = 0;
  return 0;
}

// stdout's write: all of `size` bytes, or fewer with errno set, as the
// stream wants it (never a negative count). Once a write has failed, none
// is tried again and the same errno comes back.
ssize_t write_output(void* cookie, const char* data, std::size_t size) {
  auto* state = static_cast<Output*>(cookie);
  std::size_t done = 0;
  while (state->error == 0 && done < size) {
    const ssize_t wrote = write(state->file, data + done, size - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor that whoever started the run left non-blocking (a
      // pipe read late, say) is waited for as a blocking one would be; a
      // signal's handler interrupts poll whatever SA_RESTART says.
      pollfd ready{state->file, POLLOUT, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) {
        continue;
      }
    }
    if (wrote <= 0) {
      // A write of no byte at all is a device that takes no more.
      state->error = wrote < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (state->write_back && done > 0) {
    if (state->window_start < 0) {
      // Found from the offset after the first write, which holds for a file
      // opened for appending too.
      state->window_start = lseek(state->file, 0, SEEK_CUR) - static_cast<off_t>(done);
    }
    state->window_bytes += static_cast<off_t>(done);
    if (state->window_bytes >= kWriteBackWindow) {
      const int failed = end_window(state);
      if (state->error == 0) {
        state->error = failed;
      }
    }
  }
  if (state->error != 0) {
    errno = state->error;
  }
  return static_cast<ssize_t>(done);
}

int close_output(void* cookie) {
  auto* state = static_cast<Output*>(cookie);
  // With the write-back on, the last windows are written back too, so that
  // a disk that refuses them is a write error as it is for the others.
  if (state->write_back && state->error == 0 && state->file >= 0 && fdatasync(state->file) != 0) {
    state->error = errno;
  }
  // Linux releases the descriptor even when close is interrupted; a file
  // system that reports a lost write only at close (NFS) reports it here.
  if (state->file >= 0 && close(state->file) != 0 && errno != EINTR && state->error == 0) {
    state->error = errno;
  }
  state->file = -1;
  return state->error == 0 ? 0 : -1;
}

}  // namespace

bool set_up_standard_output(const OutputFile& file, bool write_back) {
  if (file.kind == OutputKind::kClosed) {
    // Left closed, descriptor 1 could be handed to a file that the run
    // opens; every write fails with EBADF instead.
    output.file = -1;
  }
  const cookie_io_functions_t functions{nullptr, write_output, nullptr, close_output};
  FILE* stream = fopencookie(&output, "w", functions);
  if (stream == nullptr) {
    return false;
  }
  output.write_back = write_back && output.file >= 0;
  if (file.kind == OutputKind::kTerminal) {
    std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
  } else {
    // A file or a pipe receives the tables in few large writes.
    static char buffer[1 << 16];
    std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
  }
  // glibc's stdout is a variable that a program may set; printf, puts and
  // fwrite to stdout all go through it.
  original_stdout = stdout;
  stdout = stream;
  return true;
}

int close_standard_output() {
  if (original_stdout != nullptr) {
    std::fclose(stdout);
    stdout = original_stdout;
    original_stdout = nullptr;
    return output.error;
  }
  if (std::fflush(stdout) != 0) {
    // stdout is glibc's own, for want of memory for ours: this flush's
    // failure is the one whose reason is known.
    return errno != 0 ? errno : -1;
  }
  return std::ferror(stdout) != 0 ? -1 : 0;
}

int report_standard_output(const char* program, int status, int lost) {
  if (lost == 0) {
    return status;
  }
  if (lost > 0) {
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(lost));
  } else {
    std::fprintf(stderr, "%s: write error\n", program);
  }
  return status == 0 ? 1 : status;
}

int finish_standard_output(const char* program, int status) {
  return report_standard_output(program, status, close_standard_output());
}
