// Preloaded into a process under test, in place of write(2) on descriptor 1:
// - with STUDENT_RANK_TEST_WRITE=zero, every write there returns 0 and
//   writes nothing, as a device that takes no more bytes does;
// - with STUDENT_RANK_TEST_WRITE_LOG=<file>, every write there happens, and
//   its size and its last byte (in hex) go to the file, one line each.
// Other descriptors are written as ever.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ssize_t system_write(int file, const void* data, std::size_t size) {
  return syscall(SYS_write, file, data, size);
}

void log_write(const char* log, const void* data, ssize_t wrote) {
  char line[64];
  const int last = wrote > 0 ? static_cast<const unsigned char*>(data)[wrote - 1] : -1;
  const int length =
      std::snprintf(line, sizeof line, "%zd %x\n", wrote, static_cast<unsigned>(last));
  const int file = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file >= 0 && length > 0) {
    system_write(file, line, static_cast<std::size_t>(length));
    close(file);
  }
}

}  // namespace

// The C library's declaration names its parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int file, const void* data, std::size_t size) {
  if (file != STDOUT_FILENO) {
    return system_write(file, data, size);
  }
  // getenv allocates nothing, so it is safe in here.
  const char* mode = std::getenv("STUDENT_RANK_TEST_WRITE");
  if (mode != nullptr && std::strcmp(mode, "zero") == 0) {
    return 0;
  }
  const ssize_t wrote = system_write(file, data, size);
  if (const char* log = std::getenv("STUDENT_RANK_TEST_WRITE_LOG"); log != nullptr) {
    log_write(log, data, wrote);
  }
  return wrote;
}
