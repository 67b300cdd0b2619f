// Preloaded into a process under test: time() answers the value of
// STUDENT_RANK_TEST_TIME, and the real clock when it is unset.
#include <dlfcn.h>

#include <cstdlib>
#include <ctime>

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names it __timer
extern "C" std::time_t time(std::time_t* result) {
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
