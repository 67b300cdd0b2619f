// How much memory this process can still take: the machine's, what the
// kernel says is available now, the memory cgroups (v1 and v2) that hold the
// process and its resource limits. All figures are in bytes.
//
// The files read come from outside the program: each is read up to a bound
// and parsed strictly, and a file that is missing, unreadable, too long or
// not exactly of the expected form tells nothing (kNoLimit from it).
#ifndef STUDENT_RANK_MEMORY_LIMIT_H
#define STUDENT_RANK_MEMORY_LIMIT_H

#include <cstdint>
#include <string>
#include <string_view>

// "Nothing known from this source": no bound at all.
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

enum class CgroupVersion { kV1, kV2 };

// MemAvailable of a /proc/meminfo text, in bytes; the smallest if several
// lines give it; kNoLimit when no line gives it in the kernel's form.
std::uint64_t meminfo_available(std::string_view meminfo);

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
// cgroup. Mount points are taken below `root_directory` (empty for this
// system's own files).
CgroupPlace find_cgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                        CgroupVersion version, const std::string& root_directory);

// What one cgroup still lets its processes take, from the texts of its limit
// (v1 memory.limit_in_bytes, v2 memory.max), usage (memory.usage_in_bytes,
// memory.current) and memory.stat: the limit, v1's hierarchical_memory_limit
// too, less the usage that is not reclaimable page cache (inactive file
// pages). Never above a limit that the texts give; 0 when the usage exceeds
// it; the limit alone when the usage is unknown; kNoLimit without a limit.
std::uint64_t cgroup_level_available(CgroupVersion version, std::string_view limit,
                                     std::string_view usage, std::string_view stat);

// The least that the cgroup at `directory` or any ancestor of it up to
// `mount_directory` (both included) still lets its processes take.
std::uint64_t cgroup_tree_available(const std::string& directory,
                                    const std::string& mount_directory, CgroupVersion version);

// The least that the process's memory cgroups of both versions, and their
// ancestors, still let it take. `proc_directory` stands for /proc, and mount
// points are taken below `root_directory` (empty for this system's own).
std::uint64_t cgroup_memory_available(const std::string& proc_directory,
                                      const std::string& root_directory);

// RLIMIT_AS less the address space that the process maps now, and
// RLIMIT_DATA less its data and stack, by /proc/self/statm under
// `proc_directory`; the smaller. A limit alone when statm tells nothing.
std::uint64_t process_limits_available(const std::string& proc_directory);

// The smallest of the machine's physical memory and of all of the above for
// this process, from the system's own /proc and cgroup mounts.
std::uint64_t memory_available();

#endif  // STUDENT_RANK_MEMORY_LIMIT_H
