// What the memory cgroups that hold the process (v1 and v2) leave it: where
// each hierarchy shows in the file system, from /proc/self/cgroup and
// /proc/self/mountinfo, and each level's limit, usage and statistics, up to
// the mount of its hierarchy. All figures are in bytes.
//
// The texts come from outside the program and are parsed strictly: a file
// that is missing, unreadable or not exactly of the expected form tells
// nothing (kNoLimit from it), never a crash or a refusal. A memory hierarchy
// that is not mounted in the process's view (a container that shows no
// cgroup file system) is not seen.
#ifndef STUDENT_RANK_MEMORY_CGROUP_MEMORY_H
#define STUDENT_RANK_MEMORY_CGROUP_MEMORY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory/kernel_files.h"

enum class CgroupVersion { kV1, kV2 };

// Where the memory cgroup of a process shows in the file system: the
// cgroup's directory and the directory at which its hierarchy is mounted
// (the cgroup itself or an ancestor of it). Both empty when not found.
struct CgroupPlace {
  std::string directory;
  std::string mount_directory;
};

// The place of the process's memory cgroup of `version`, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the first cgroup mount of that
// version (v1: with the memory controller) whose root holds the process's
// cgroup. Nothing is assumed where no such mount is listed.
CgroupPlace find_cgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                        CgroupVersion version);

struct MemoryCgroup {
  CgroupVersion version;
  CgroupPlace place;
};

// The memory cgroups that the check reads: the place of each version that
// find_cgroup finds, in the order in which their mounts are listed, and no
// two that would read one directory. A directory cannot be both a v1 memory
// cgroup and a cgroup2 one, so a mount table by which the walks of both
// would meet (both mounted at one directory, or one below the other's
// mount) is at odds with itself; the hierarchy listed first is read, the
// other dropped.
std::vector<MemoryCgroup> find_memory_cgroups(std::string_view proc_cgroup,
                                              std::string_view mountinfo);

// The least that the process's memory cgroups (find_memory_cgroups), and
// their ancestors up to the mount of each hierarchy, still let it take: at
// each level with a limit, the limit less the usage, plus the page cache
// that reclaim gives back and, for v2, the reclaimable kernel memory; less
// one huge page where transparent huge pages are always on, which
// khugepaged may charge to the cgroup while it collapses the run's pages.
// Each file is read once at most.
std::uint64_t cgroup_memory_available(const FileReader& read);

// The directories of the process's memory cgroups and of their ancestors up
// to the mount of each hierarchy that have a limit of their own, outermost
// first within each hierarchy: the cgroups whose limit a run shares with
// every process below them.
std::vector<std::string> limited_cgroup_directories(const FileReader& read);

#endif  // STUDENT_RANK_MEMORY_CGROUP_MEMORY_H
