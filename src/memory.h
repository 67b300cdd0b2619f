// Whether a run's tables fit in the memory that this process can still take:
// what the tables need, and what the machine, the kernel's estimate of what
// it could give now, the memory cgroups (v1 and v2) that hold the process
// and its resource limits leave. All figures are in bytes.
//
// Every file is read through one reader, a function from a path to its text
// (nothing when the file cannot be read), so that tests can hand it texts
// instead of the system's. The texts come from outside the program and are
// parsed strictly: a file that is missing, unreadable or not exactly of the
// expected form tells nothing (kNoLimit from it), never a crash or a refusal.
//
// What the check cannot see: a memory hierarchy that is not mounted in the
// process's view (a container that shows no cgroup file system) and limits
// that the kernel shows nowhere to the process; then only the machine's
// memory, MemAvailable and the resource limits count.
#ifndef STUDENT_RANK_MEMORY_H
#define STUDENT_RANK_MEMORY_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// "Nothing known from this source": no bound at all.
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// The text of the file at a path, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The whole text of the file at `path`, however long, by system calls (the
// first file stream of a process costs more than all the files that the
// check reads); nothing when it cannot be opened or read to its end.
std::optional<std::string> read_file(const std::string& path);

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
// cgroup. Nothing is assumed where no such mount is listed.
CgroupPlace find_cgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                        CgroupVersion version);

// The least that the process's memory cgroups of both versions, and their
// ancestors up to the mount of each hierarchy, still let it take: at each
// level with a limit, the limit less the usage, plus the page cache that
// reclaim gives back and, for v2, the reclaimable kernel memory.
std::uint64_t cgroup_memory_available(const FileReader& read);

// RLIMIT_AS less the address space that the process maps now, and
// RLIMIT_DATA less its data and stack, by /proc/self/statm; the smaller.
// A limit alone when statm tells nothing; kNoLimit without a limit.
std::uint64_t process_limits_available(const FileReader& read);

// The smallest of the machine's physical memory and of MemAvailable, the
// cgroups and the resource limits above, for this process.
std::uint64_t memory_available(const FileReader& read = read_file);

// Bytes that a run with the grade table and the rank table of
// `students_number` rows of `grades_number` cells takes at most: both
// tables with their row-pointer arrays and what the allocator adds to each
// block (whole pages for the blocks that it may map on their own), beside
// them the larger of one column copy (while ranking) and `output_cache`,
// the page cache that the printed tables may hold at once (while printing,
// the column copy released), the page tables that map the blocks, and a
// reserve for the rest of the run. 0 for no students; UINT64_MAX when the
// sizes cannot be represented.
std::uint64_t tables_memory_needed(int students_number, int grades_number,
                                   std::uint64_t output_cache = 0);

// Whether that run fits in what this process can still take
// (memory_available). Counts of 0 or less need nothing and always fit, and
// so do tables of up to 1 MiB, about what the rest of a run takes beside
// them.
bool tables_fit_in_memory(int students_number, int grades_number, std::uint64_t output_cache = 0,
                          const FileReader& read = read_file);

#endif  // STUDENT_RANK_MEMORY_H
