// One decision at a time among the runs that share a memory cgroup's limit:
// an advisory lock (flock) on the limit file of each limited cgroup, the
// descriptor that the check opened to read the limit. So any run that can
// read a limit can take its lock, nothing is created, and the lock goes with
// the descriptor, so that a run that is killed releases it. Runs whose
// cgroups share no limited level never meet.
//
// A wait is spoken and bounded: a run stopped while it holds a lock, or any
// process that can read a limit file and flocks it, holds up the next run
// for at most the bound, never for ever.
#ifndef STUDENT_RANK_MEMORY_CGROUP_LOCK_H
#define STUDENT_RANK_MEMORY_CGROUP_LOCK_H

#include <chrono>
#include <string>
#include <vector>

struct LockWait {
  // Waited this long, the run says so: one line on standard error.
  std::chrono::milliseconds spoken;
  // Waited this long, the run gives up.
  std::chrono::milliseconds most;
};

// A run holds the lock for its decision and, under glibc's malloc, for the
// faulting in of its tables: a fifth of the bound for 4.6 GB of tables
// here, most runs far less; a second is a wait worth a word. Ten seconds is
// longer than any but the largest tables take, and short enough that a
// stopped holder cannot stop a run for long.
inline constexpr LockWait kLockWait = {std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(10000)};

struct CgroupLocks {
  // The descriptors, owned, and the cgroup that each stands for.
  std::vector<int> files;
  std::vector<std::string> cgroups;
};

// Locks every one of `locks->files`, waiting for the runs that hold any of
// them. All are taken at once or none is held: a run that finds one busy
// releases what it took and waits for that one alone, so that no two runs
// ever wait for each other, whatever order their lists have. A waiting run
// sleeps between its tries (20 ms at most), so that a holder's end lets it
// go at once. Once it has waited `wait.spoken`, it says so on standard
// error, naming the cgroup, under the name `program`; true once all are
// held, false, holding none, when `wait.most` has passed. A descriptor that
// cannot be locked (a file system without flock) is left unlocked.
bool lock_cgroups(CgroupLocks* locks, const char* program, const LockWait& wait = kLockWait);

// Releases and closes what `locks` holds.
void release_cgroups(CgroupLocks* locks);

#endif  // STUDENT_RANK_MEMORY_CGROUP_LOCK_H
