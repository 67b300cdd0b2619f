// Preloaded into a process under test: malloc and calloc return null once
// the bytes that they have handed out would pass the value of
// STUDENT_RANK_TEST_MALLOC_LIMIT, as an allocator that runs out of memory
// does, while every check before the allocation still sees room.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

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

}  // namespace

extern "C" void* malloc(std::size_t size) {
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
