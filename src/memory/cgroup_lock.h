// One decision at a time among the runs that share a memory cgroup's limit:
// an advisory lock (flock) on the directory of each limited cgroup. Nothing
// is created: the lock lives on the cgroup's own directory, which every run
// in that cgroup sees, and goes with the descriptor, so that a run that is
// killed releases it. Runs whose cgroups share no limited level never meet.
#ifndef STUDENT_RANK_MEMORY_CGROUP_LOCK_H
#define STUDENT_RANK_MEMORY_CGROUP_LOCK_H

#include <string>
#include <vector>

// The descriptors that hold the locks; -1 for a directory that could not be
// opened or locked (a file system without flock, a directory gone since),
// which is then left unlocked.
struct CgroupLocks {
  static constexpr int kMost = 16;
  int files[kMost];
  int count = 0;
};

// Locks every one of `directories` (the first kMost), waiting for the runs
// that hold any of them. All are taken at once or none is held: a run that
// finds one busy releases what it took and waits for that one alone, so that
// no two runs ever wait for each other, whatever order their lists have.
CgroupLocks lock_cgroups(const std::vector<std::string>& directories);

// Releases and closes what `locks` holds.
void release_cgroups(CgroupLocks* locks);

#endif  // STUDENT_RANK_MEMORY_CGROUP_LOCK_H
