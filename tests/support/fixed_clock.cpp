// Preloaded into a process under test: time() answers the value of
// STUDENT_RANK_TEST_TIME, and the real clock when it is unset. When
// STUDENT_RANK_TEST_HOLD_FD names a file descriptor, the first call waits
// until that descriptor reads a byte or its end: a test holds the run there
// (generate_grades seeds the generator at its first row) for as long as it
// needs, and then lets it go on; unless STUDENT_RANK_TEST_HOLD_AT_MALLOC
// holds it elsewhere (failing_malloc). STUDENT_RANK_TEST_START_DELAY_MS
// makes the process wait that long as it loads, before main: time that the
// run spends before its line starts, as a loaded machine makes it.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void wait_for_release() {
  static bool released = false;
  const char* hold = std::getenv("STUDENT_RANK_TEST_HOLD_FD");
  // Held at a malloc instead (failing_malloc).
  if (released || hold == nullptr || std::getenv("STUDENT_RANK_TEST_HOLD_AT_MALLOC") != nullptr) {
    return;
  }
  released = true;
  const int fd = static_cast<int>(std::strtol(hold, nullptr, 10));
  char byte = 0;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

[[gnu::constructor]] void delay_start() {
  if (const char* delay = std::getenv("STUDENT_RANK_TEST_START_DELAY_MS")) {
    const long milliseconds = std::strtol(delay, nullptr, 10);
    timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names it __timer
extern "C" std::time_t time(std::time_t* result) {
  wait_for_release();
  std::time_t now = 0;
  if (const char* fixed = std::getenv("STUDENT_RANK_TEST_TIME")) {
    now = static_cast<std::time_t>(std::strtoll(fixed, nullptr, 10));
  } else {
    using Clock = std::time_t (*)(std::time_t*);
    now = reinterpret_cast<Clock>(dlsym(RTLD_NEXT, "time"))(nullptr);
  }
  if (result != nullptr) {
    *result = now;
  }
  return now;
}
