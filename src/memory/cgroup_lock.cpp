/*
 * Opens the directories, then tries their locks in list order without blocking; a busy one makes
 * it drop those taken, wait, and start over. The locks last until release_cgroups closes the
 * descriptors.
 */
#include "memory/cgroup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

// flock, again after a signal.
int flock_retrying(int file, int operation) {
  int result = 0;
  do {
    result = flock(file, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

CgroupLocks lock_cgroups(const std::vector<std::string>& directories) {
  CgroupLocks locks;
  for (const std::string& directory : directories) {
    if (locks.count == CgroupLocks::kMost) {
      break;
    }
    locks.files[locks.count++] = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  while (true) {
    int busy = -1;
    for (int i = 0; i < locks.count && busy < 0; ++i) {
      if (locks.files[i] >= 0 && flock_retrying(locks.files[i], LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
          busy = i;
        } else {
          // Any failure other than a busy lock drops this directory for good; later passes skip
          // the -1.
          close(locks.files[i]);
          locks.files[i] = -1;
        }
      }
    }
    if (busy < 0) {
      return locks;
    }
    // Entries past `busy` were not tried in this pass: with `busy` at 2, only 0 and 1 can be held.
    for (int i = 0; i < busy; ++i) {
      if (locks.files[i] >= 0) {
        flock(locks.files[i], LOCK_UN);
      }
    }
    // Waits holding nothing, then tries all again.
    if (flock_retrying(locks.files[busy], LOCK_EX) == 0) {
      flock(locks.files[busy], LOCK_UN);
    }
  }
}

void release_cgroups(CgroupLocks* locks) {
  for (int i = 0; i < locks->count; ++i) {
    if (locks->files[i] >= 0) {
      close(locks->files[i]);
    }
  }
  // With the count at 0, a second call closes nothing twice.
  locks->count = 0;
}
