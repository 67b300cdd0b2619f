/*
 * Locks a set of already opened descriptors, all or none, by polling: lock_cgroups repeats
 * try_all, which never blocks, and sleeps between rounds. Both work on the CgroupLocks in place,
 * where a descriptor that cannot be locked becomes -1 and is passed over from then on. After a
 * false return the others are still open, so release_cgroups is what closes them on either
 * outcome.
 */
#include "memory/cgroup_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

namespace {

// flock, again after a signal.
int flock_retrying(int file, int operation) {
  int result = 0;
  do {
    result = flock(file, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

void sleep_for(std::chrono::milliseconds span) {
  timespec left{static_cast<time_t>(span.count() / 1000),
                static_cast<long>(span.count() % 1000) * 1000000L};
  // nanosleep stores the unslept rest in `left`, so a signal does not start the whole span again.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Tries all of `locks` once: true with all held; else none is held and
// `busy` is the index of one that another holds.
bool try_all(CgroupLocks* locks, std::size_t* busy) {
  for (std::size_t i = 0; i < locks->files.size(); ++i) {
    const int file = locks->files[i];
    if (file < 0 || flock_retrying(file, LOCK_EX | LOCK_NB) == 0) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      close(file);
      locks->files[i] = -1;
      continue;
    }
    // Unlocked but kept open, since the next round tries the same descriptors again.
    for (std::size_t held = 0; held < i; ++held) {
      if (locks->files[held] >= 0) {
        flock(locks->files[held], LOCK_UN);
      }
    }
    *busy = i;
    return false;
  }
  return true;
}

}  // namespace

bool lock_cgroups(CgroupLocks* locks, const char* program, const LockWait& wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool spoken = false;
  std::chrono::milliseconds pause(1);
  std::size_t busy = 0;
  while (!try_all(locks, &busy)) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (waited >= wait.most) {
      return false;
    }
    if (!spoken && waited >= wait.spoken) {
      spoken = true;
      std::fprintf(
          stderr, "%s: waiting for another run's memory decision in cgroup %s (at most %lld s)\n",
          program, locks->cgroups[busy].c_str(), static_cast<long long>(wait.most.count() / 1000));
    }
    // Holding nothing, so that no two runs wait for each other.
    sleep_for(std::min({pause, wait.most - waited, std::chrono::milliseconds(20)}));
    // The pauses run 1, 2, 4, 8, 16, then 20 ms; the time left until `wait.most` cuts the last one
    // short.
    pause = std::min(2 * pause, std::chrono::milliseconds(20));
  }
  return true;
}

void release_cgroups(CgroupLocks* locks) {
  for (const int file : locks->files) {
    if (file >= 0) {
      close(file);
    }
  }
  // Emptied so that a second call closes no descriptor number twice.
  locks->files.clear();
  locks->cgroups.clear();
}
