// Preloaded into a process under test: malloc and calloc return null once
// the bytes that they have handed out would pass the value of
// STUDENT_RANK_TEST_MALLOC_LIMIT, as an allocator that runs out of memory
// does, while every check before the allocation still sees room. With
// STUDENT_RANK_TEST_HOLD_AT_MALLOC=B:N, the N-th malloc of exactly B bytes
// waits until the descriptor STUDENT_RANK_TEST_HOLD_FD reads a byte or its
// end (the fixed clock library then holds nothing at its first time()): a
// test holds the run there, at a later point than its first row.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <unistd.h>

// glibc's own allocator, under the names that it exports beside malloc.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void* __libc_malloc(std::size_t size);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);

namespace {

std::atomic<std::size_t> handed_out{0};

bool may_hand_out(std::size_t size) {
  // getenv allocates nothing, so it is safe in here.
  const char* limit = std::getenv("STUDENT_RANK_TEST_MALLOC_LIMIT");
  if (limit == nullptr) {
    return true;
  }
  if (handed_out.fetch_add(size) + size <= std::strtoull(limit, nullptr, 10)) {
    return true;
  }
  errno = ENOMEM;
  return false;
}

std::atomic<long> held_size_seen{0};

void hold_at(std::size_t size) {
  const char* hold_at = std::getenv("STUDENT_RANK_TEST_HOLD_AT_MALLOC");
  const char* hold = std::getenv("STUDENT_RANK_TEST_HOLD_FD");
  if (hold_at == nullptr || hold == nullptr) {
    return;
  }
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(hold_at, &end, 10);
  const long count = *end == ':' ? std::strtol(end + 1, nullptr, 10) : 1;
  if (bytes != size || held_size_seen.fetch_add(1) + 1 != count) {
    return;
  }
  const int fd = static_cast<int>(std::strtol(hold, nullptr, 10));
  char byte = 0;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  hold_at(size);
  return may_hand_out(size) ? __libc_malloc(size) : nullptr;
}

// The parameters keep the names that glibc's header gives them.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void* calloc(std::size_t __nmemb, std::size_t __size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(__nmemb, __size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return may_hand_out(bytes) ? __libc_calloc(__nmemb, __size) : nullptr;
}
