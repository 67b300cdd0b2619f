// What the memory cgroups that hold the process (v1 and v2) leave it: where
// each hierarchy shows in the file system, from /proc/self/cgroup and
// /proc/self/mountinfo, and each level's limit, usage and statistics, up to
// the mount of its hierarchy, found in one walk. All figures are in bytes.
//
// The texts come from outside the program and are parsed strictly: a file
// that is missing or not exactly of the expected form tells nothing (kNoLimit
// from it), never a crash. A limit file that is there but cannot be read is
// told apart (CgroupLevel::unreadable), for the caller to decide. A memory
// hierarchy that is not mounted in the process's view (a container that shows
// no cgroup file system) is not seen.
#ifndef STUDENT_RANK_MEMORY_CGROUP_MEMORY_H
#define STUDENT_RANK_MEMORY_CGROUP_MEMORY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
  // Whether the mount shows a part of its hierarchy only (a container's
  // view), above which limits may lie that no directory in view shows.
  bool partial_view = false;
};

struct MemoryCgroup {
  CgroupVersion version;
  CgroupPlace place;
};

// The process's memory cgroups, found from the lines of its mount table
// handed over one at a time: the place of each version (v1: with the memory
// controller) by the first cgroup mount of that version whose root holds the
// process's cgroup (by /proc/self/cgroup), in the order in which their
// mounts are listed, and no two that would read one directory. A directory
// cannot be both a v1 memory cgroup and a cgroup2 one, so a mount table by
// which the walks of both would meet (both mounted at one directory, or one
// below the other's mount) is at odds with itself; the hierarchy listed first
// is read, the other dropped. Nothing is assumed where no such mount is
// listed.
class CgroupMounts {
 public:
  // `proc_cgroup` must outlive the object.
  explicit CgroupMounts(std::string_view proc_cgroup);
  // Whether any line can still find something.
  bool looking() const;
  void add_line(std::string_view mount_line);
  std::vector<MemoryCgroup> found() const;
  // The place found for `version`, whether or not found() drops it.
  CgroupPlace place(CgroupVersion version) const;

 private:
  struct Listed {
    CgroupPlace place;
    std::size_t line = 0;
  };
  std::array<std::string_view, 2> paths_;
  std::array<std::optional<Listed>, 2> found_;
  std::size_t line_ = 0;
};

// CgroupMounts over the whole text of a mount table.
std::vector<MemoryCgroup> find_memory_cgroups(std::string_view proc_cgroup,
                                              std::string_view mountinfo);

// The place of the process's memory cgroup of `version`, as CgroupMounts
// finds it over the whole text of a mount table.
CgroupPlace find_cgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                        CgroupVersion version);

// The figures that one level's memory.stat gives the check, in bytes; each
// nothing when the text does not give it.
struct MemoryStat {
  std::optional<std::uint64_t> active_file;
  std::optional<std::uint64_t> inactive_file;
  std::optional<std::uint64_t> dirty;
  std::optional<std::uint64_t> writeback;
  std::optional<std::uint64_t> slab_reclaimable;
  // The least limit of the level and of its ancestors (v1).
  std::optional<std::uint64_t> hierarchical_limit;
};

// A level of a memory cgroup that holds the process: the process's cgroup
// or an ancestor of it up to its hierarchy's mount.
struct CgroupLevel {
  CgroupVersion version = CgroupVersion::kV1;
  std::string directory;
  // The level's own limit (v2: the lesser of memory.max and memory.high);
  // kNoLimit for none.
  std::uint64_t limit = kNoLimit;
  // Whether its limit file is there but could not be read.
  bool unreadable = false;
  // Whether its statistics are read for the least limit of all its
  // ancestors, those outside the view included (v1: the process's own
  // cgroup, and the top of a partial view).
  bool shows_limits_above = false;
  // Read by read_what_is_left where the level bounds the process:
  std::uint64_t cap = kNoLimit;        // its limit or, in v1, a tighter one above
  std::optional<std::uint64_t> usage;  // nothing when unknown
  std::optional<MemoryStat> stat;      // nothing when unknown
};

// The path of `level`'s limit file (memory.limit_in_bytes, memory.max).
std::string limit_file(const CgroupLevel& level);

// The levels of `cgroups`, each from the cgroup up to its mount, outermost
// first within each hierarchy, with their own limits: each limit file read
// once.
std::vector<CgroupLevel> walk_cgroup_levels(const std::vector<MemoryCgroup>& cgroups,
                                            const FileReader& read);

// For each level that bounds the process (a limit of its own, or one that
// shows a limit above), its cap, usage and
// statistics, each file read once. To be read under the lock of the limited
// levels, since the usage is what other runs leave.
void read_what_is_left(std::vector<CgroupLevel>* levels, const FileReader& read);

// Whether any level that bounds the process holds clean page cache of which
// part is kept back (a v2 level): then least_left needs the low watermark.
bool holds_clean_page_cache(const std::vector<CgroupLevel>& levels);

// The least that the levels still let the process take: at each level with
// a cap, the cap less the usage that reclaim cannot give back (reclaimable,
// with `low_watermark` kept back at v2 levels); kNoLimit when none has a cap.
std::uint64_t least_left(const std::vector<CgroupLevel>& levels, std::uint64_t low_watermark);

// What reclaim gives back of a level's memory before its limit kills: its
// clean page cache less a keep-back of min(half of it, `low_watermark`), as
// the kernel's MemAvailable keeps back (0 keeps back nothing, kNoLimit half),
// and its reclaimable slab.
std::uint64_t reclaimable(const MemoryStat& stat, std::uint64_t low_watermark);

// `room`, the least that limited cgroups leave, less one huge page where
// transparent huge pages are always on: khugepaged, collapsing a run's
// small pages into a huge page, allocates and charges it to the run's
// cgroup before it frees the pages that it replaces, so that near the limit
// the run's next fault finds no room. kNoLimit stays so.
std::uint64_t beside_khugepaged(std::uint64_t room, const FileReader& read);

// The least that the process's memory cgroups still let it take, from
// /proc/self/cgroup, /proc/self/mountinfo and the cgroups' files through
// `read`, without a lock: the whole walk, each file read once, and the
// room beside khugepaged.
std::uint64_t cgroup_memory_available(const FileReader& read, std::uint64_t low_watermark = 0);

#endif  // STUDENT_RANK_MEMORY_CGROUP_MEMORY_H
