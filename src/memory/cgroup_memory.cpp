#include "memory/cgroup_memory.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "memory/kernel_text.h"
#include "memory/saturating.h"

namespace {

// Whether `token` is one of the comma-separated items of `list`.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(','), list.size());
    if (list.substr(0, end) == token) {
      return true;
    }
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

// An absolute path of plain components: no ".", "..", nor empty one inside.
bool is_plain_path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  if (path == "/") {
    return true;
  }
  if (path.back() == '/') {
    return false;
  }
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view component = rest.substr(0, end);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return true;
}

// The part of `path` below `root`, "" for the root itself; nothing when the
// path does not lie under it.
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
  if (root == "/") {
    return path == "/" ? std::string_view() : path;
  }
  if (path.substr(0, root.size()) != root) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') {
    return std::nullopt;
  }
  return rest;
}

// A v1 limit (memory.limit_in_bytes, hierarchical_memory_limit). v1 shows
// "no limit" as the largest page count in bytes, 2^63 less a page whatever
// the page size: any figure from 2^62 up is taken for it, since no machine
// comes near and no limit set by hand in bytes means more.
std::uint64_t v1_limit(std::optional<std::uint64_t> value) {
  return value && *value < (std::uint64_t{1} << 62) ? *value : kNoLimit;
}

// The names under which a version's memory.stat gives the figures that the
// check takes; empty for a figure that the version does not give.
struct StatNames {
  std::string_view active_file;
  std::string_view inactive_file;
  std::string_view dirty;
  std::string_view writeback;
  std::string_view slab_reclaimable;
  std::string_view hierarchical_limit;
};

// A cgroup version as the check reads it.
struct Hierarchy {
  CgroupVersion version;
  // Whether the /proc/self/cgroup line of this hierarchy id and these
  // controllers gives the process's cgroup in this hierarchy.
  bool (*lists_process)(std::string_view id, std::string_view controllers);
  // Whether a mount of this file system type and these super options is one
  // of this hierarchy.
  bool (*is_mount)(std::string_view type, std::string_view super_options);
  const char* limit_file;
  // A second limit file, read beside the first, whose lesser counts; ""
  // for none.
  const char* throttle_file;
  const char* usage_file;
  // A level's limit from its limit file's text; kNoLimit for none.
  std::uint64_t (*limit)(std::string_view text);
  // Whether memory.stat gives the least limit of the level and its
  // ancestors, those outside this view (a container's) included, in v1's
  // form: then it is read at the process's own cgroup and at the top of a
  // partial view, which show the limits that no limit file in view shows.
  bool stat_limits_ancestors;
  // Whether part of the page cache is counted as held, as the kernel's own
  // estimate keeps it back (reclaimable).
  bool keeps_back_page_cache;
  StatNames stat;
};

// v1's memory.stat gives the level's own figures and the hierarchical
// total_* ones, which hold the cgroup's descendants as its usage does: the
// check takes those. It has no slab figure: the kernel memory that v1
// charges (in the usage only) mixes reclaimable dentries and inodes with page
// tables, stacks and socket buffers that reclaim cannot give back, so none
// of it is counted; a v1 cgroup full of reclaimable slab refuses runs that
// would fit, never the other way round.
//
// Its page cache is all counted as reclaimable, with no keep-back: measured
// in a 512 MiB cgroup beside 470 MiB of clean page cache, active (read twice)
// or inactive (read once), the largest run that completes is within 0.05 %
// of the largest that completes in a clean cgroup, and runs 0.2 % below it
// complete; the v1 cgroup's reclaim gives it all back in time.
constexpr Hierarchy kV1 = {
    CgroupVersion::kV1,
    [](std::string_view /*id*/, std::string_view controllers) {
      return has_token(controllers, "memory");
    },
    [](std::string_view type, std::string_view super_options) {
      return type == "cgroup" && has_token(super_options, "memory");
    },
    "memory.limit_in_bytes",
    "",
    "memory.usage_in_bytes",
    [](std::string_view text) { return v1_limit(parse_value_file(text)); },
    true,
    false,
    {"total_active_file", "total_inactive_file", "total_dirty", "total_writeback", "",
     "hierarchical_memory_limit"},
};

// v2's memory.max is "max" for no limit, else the limit in bytes, however
// large; anything else tells nothing. memory.high, of the same form, counts
// as a limit too: past it the kernel does not kill but throttles the group,
// making each allocation wait for reclaim, and reclaim without swap cannot
// take a run's tables back, so a run that fits only above it is slowed
// several times over while it holds them (measurements/cgroup_v2.txt). The
// lock stays on memory.max. Its page cache is counted with the
// kernel's keep-back: a run started beside 266 MB of clean page cache in a
// 256 MiB cgroup was killed while the cache was being taken back, 0.8 %
// below what completes in a clean cgroup.
constexpr Hierarchy kV2 = {
    CgroupVersion::kV2,
    [](std::string_view id, std::string_view controllers) {
      return id == "0" && controllers.empty();
    },
    [](std::string_view type, std::string_view /*super_options*/) { return type == "cgroup2"; },
    "memory.max",
    "memory.high",
    "memory.current",
    [](std::string_view text) {
      return text == "max\n" ? kNoLimit : parse_value_file(text).value_or(kNoLimit);
    },
    false,
    true,
    {"active_file", "inactive_file", "file_dirty", "file_writeback", "slab_reclaimable", ""},
};

constexpr std::array<const Hierarchy*, 2> kHierarchies = {&kV1, &kV2};

const Hierarchy& hierarchy_of(CgroupVersion version) {
  return version == CgroupVersion::kV1 ? kV1 : kV2;
}

// The path of the file `name` of the cgroup at `directory`.
std::string level_file(const std::string& directory, std::string_view name) {
  return (directory == "/" ? "" : directory) + "/" + std::string(name);
}

// The process's cgroup path in `hierarchy`, from /proc/self/cgroup
// ("id:controllers:path" lines); empty when absent.
std::string_view cgroup_path(std::string_view proc_cgroup, const Hierarchy& hierarchy) {
  if (proc_cgroup.empty() || proc_cgroup.back() != '\n') {
    return {};
  }
  for (const std::string_view line : split(proc_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
      continue;
    }
    const std::string_view path = line.substr(second + 1);
    if (hierarchy.lists_process(line.substr(0, first),
                                line.substr(first + 1, second - first - 1)) &&
        is_plain_path(path)) {
      return path;
    }
  }
  return {};
}

// Whether `path` is `directory` or lies below it.
bool lies_in(std::string_view path, std::string_view directory) {
  return directory == "/" || path == directory ||
         (path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
          path[directory.size()] == '/');
}

// Whether the walks from two places up to their mounts would both read a
// directory: then the deeper of the mount directories is on both.
bool share_a_directory(const CgroupPlace& one, const CgroupPlace& other) {
  const std::string& deeper = one.mount_directory.size() >= other.mount_directory.size()
                                  ? one.mount_directory
                                  : other.mount_directory;
  return lies_in(one.directory, deeper) && lies_in(other.directory, deeper);
}

// A memory.stat text of "name value" lines, read by `names`; nothing when
// any line is not of that form.
std::optional<MemoryStat> parse_memory_stat(std::string_view text, const StatNames& names) {
  if (text.empty() || text.back() != '\n') {
    return std::nullopt;
  }
  using Field = std::optional<std::uint64_t> MemoryStat::*;
  const std::array<std::pair<std::string_view, Field>, 6> fields = {{
      {names.active_file, &MemoryStat::active_file},
      {names.inactive_file, &MemoryStat::inactive_file},
      {names.dirty, &MemoryStat::dirty},
      {names.writeback, &MemoryStat::writeback},
      {names.slab_reclaimable, &MemoryStat::slab_reclaimable},
      {names.hierarchical_limit, &MemoryStat::hierarchical_limit},
  }};
  MemoryStat stat;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = line.substr(0, space);
    const std::optional<std::uint64_t> value = parse_number(line.substr(space + 1));
    if (!value) {
      return std::nullopt;
    }
    for (const auto& [key, field] : fields) {
      if (!key.empty() && name == key) {
        stat.*field = value;
      }
    }
  }
  return stat;
}

// The page cache of `stat` that reclaim can drop at once: its active and
// inactive file pages less the dirty pages and those under writeback, which
// the v1 cgroup cannot even wait for; nothing unless all four are known (a
// file count without its dirty pages would promise pages that cannot go),
// and nothing for figures too large to add, which are nonsense.
std::uint64_t clean_page_cache(const MemoryStat& stat) {
  if (!stat.active_file || !stat.inactive_file || !stat.dirty || !stat.writeback) {
    return 0;
  }
  const std::uint64_t file = saturating_add(*stat.active_file, *stat.inactive_file);
  const std::uint64_t pinned = saturating_add(*stat.dirty, *stat.writeback);
  return file == kSaturated || pinned == kSaturated ? 0 : left_of(file, pinned);
}

}  // namespace

CgroupMounts::CgroupMounts(std::string_view proc_cgroup) {
  for (std::size_t which = 0; which < kHierarchies.size(); ++which) {
    paths_[which] = cgroup_path(proc_cgroup, *kHierarchies[which]);
  }
}

bool CgroupMounts::looking() const {
  for (std::size_t which = 0; which < kHierarchies.size(); ++which) {
    if (!paths_[which].empty() && !found_[which]) {
      return true;
    }
  }
  return false;
}

void CgroupMounts::add_line(std::string_view mount_line) {
  const std::size_t line = line_++;
  if (!looking()) {
    return;
  }
  const std::optional<MountLine> mount = parse_mount_line(mount_line);
  if (!mount) {
    return;
  }
  for (std::size_t which = 0; which < kHierarchies.size(); ++which) {
    if (found_[which] || paths_[which].empty() ||
        !kHierarchies[which]->is_mount(mount->type, mount->super_options)) {
      continue;
    }
    const std::optional<std::string> root = unescape_mount_field(mount->root);
    const std::optional<std::string> mount_point = unescape_mount_field(mount->mount_point);
    if (!root || !mount_point || !is_plain_path(*root) || !is_plain_path(*mount_point)) {
      continue;
    }
    const std::optional<std::string_view> rest = below(paths_[which], *root);
    if (!rest) {
      continue;
    }
    const std::string& mount_directory = *mount_point;
    found_[which] =
        Listed{{mount_directory == "/" && !rest->empty() ? std::string(*rest)
                                                         : mount_directory + std::string(*rest),
                mount_directory, *root != "/"},
               line};
  }
}

CgroupPlace CgroupMounts::place(CgroupVersion version) const {
  for (std::size_t which = 0; which < kHierarchies.size(); ++which) {
    if (kHierarchies[which]->version == version && found_[which]) {
      return found_[which]->place;
    }
  }
  return {};
}

std::vector<MemoryCgroup> CgroupMounts::found() const {
  // The hierarchies in the order in which their mounts are listed.
  static_assert(kHierarchies.size() == 2);
  std::array<std::size_t, 2> order = {0, 1};
  if (found_[1] && (!found_[0] || found_[1]->line < found_[0]->line)) {
    std::swap(order[0], order[1]);
  }
  std::vector<MemoryCgroup> cgroups;
  for (const std::size_t which : order) {
    if (!found_[which]) {
      continue;
    }
    const CgroupPlace& place = found_[which]->place;
    if (std::none_of(cgroups.begin(), cgroups.end(), [&place](const MemoryCgroup& kept) {
          return share_a_directory(kept.place, place);
        })) {
      cgroups.push_back({kHierarchies[which]->version, place});
    }
  }
  return cgroups;
}

namespace {

CgroupMounts mounts_of(std::string_view proc_cgroup, std::string_view mountinfo) {
  CgroupMounts mounts(proc_cgroup);
  while (!mountinfo.empty() && mounts.looking()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    mounts.add_line(mountinfo.substr(0, end));
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
  }
  return mounts;
}

}  // namespace

std::vector<MemoryCgroup> find_memory_cgroups(std::string_view proc_cgroup,
                                              std::string_view mountinfo) {
  return mounts_of(proc_cgroup, mountinfo).found();
}

CgroupPlace find_cgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                        CgroupVersion version) {
  return mounts_of(proc_cgroup, mountinfo).place(version);
}

std::string limit_file(const CgroupLevel& level) {
  return level_file(level.directory, hierarchy_of(level.version).limit_file);
}

std::vector<CgroupLevel> walk_cgroup_levels(const std::vector<MemoryCgroup>& cgroups,
                                            const FileReader& read) {
  std::vector<CgroupLevel> levels;
  for (const MemoryCgroup& cgroup : cgroups) {
    const Hierarchy& hierarchy = hierarchy_of(cgroup.version);
    const std::size_t first = levels.size();
    std::string directory = cgroup.place.directory;
    while (true) {
      CgroupLevel level;
      level.version = cgroup.version;
      level.directory = directory;
      const FileText limit = read(limit_file(level));
      level.limit = hierarchy.limit(limit.text.value_or(""));
      level.unreadable = limit.unreadable;
      if (*hierarchy.throttle_file != '\0') {
        const FileText throttle = read(level_file(directory, hierarchy.throttle_file));
        level.limit = std::min(level.limit, hierarchy.limit(throttle.text.value_or("")));
        level.unreadable = level.unreadable || throttle.unreadable;
      }
      const std::size_t slash = directory.rfind('/');
      const bool top = directory == cgroup.place.mount_directory ||
                       directory.size() <= cgroup.place.mount_directory.size() ||
                       slash == std::string::npos;
      level.shows_limits_above = hierarchy.stat_limits_ancestors &&
                                 (levels.size() == first || (top && cgroup.place.partial_view));
      levels.push_back(std::move(level));
      if (top) {
        break;
      }
      directory.resize(std::max<std::size_t>(slash, 1));
    }
    std::reverse(levels.begin() + static_cast<std::ptrdiff_t>(first), levels.end());
  }
  return levels;
}

void read_what_is_left(std::vector<CgroupLevel>* levels, const FileReader& read) {
  for (CgroupLevel& level : *levels) {
    if (level.limit == kNoLimit && !level.shows_limits_above) {
      continue;
    }
    const Hierarchy& hierarchy = hierarchy_of(level.version);
    level.stat = parse_memory_stat(
        read(level_file(level.directory, "memory.stat")).text.value_or(""), hierarchy.stat);
    level.cap = level.limit;
    if (level.stat && hierarchy.stat_limits_ancestors) {
      level.cap = std::min(level.cap, v1_limit(level.stat->hierarchical_limit));
    }
    if (level.cap != kNoLimit) {
      level.usage = parse_value_file(
          read(level_file(level.directory, hierarchy.usage_file)).text.value_or(""));
    }
  }
}

bool holds_clean_page_cache(const std::vector<CgroupLevel>& levels) {
  return std::any_of(levels.begin(), levels.end(), [](const CgroupLevel& level) {
    return hierarchy_of(level.version).keeps_back_page_cache && level.cap != kNoLimit &&
           level.usage && level.stat && clean_page_cache(*level.stat) > 0;
  });
}

// The kernel's own estimate of what the machine could give (MemAvailable,
// si_mem_available() in mm/show_mem.c) counts the page cache, less what it
// keeps back, min(pagecache / 2, the low watermark), and the reclaimable
// slab. Within a cgroup, reclaim takes the same pages from the cgroup's LRU
// lists before it gives up on the limit; whether all of them come back in
// time depends on the version (kV1, kV2). A cgroup has no watermark of its
// own: where one is kept back, it is the machine's, as the kernel takes it.
std::uint64_t reclaimable(const MemoryStat& stat, std::uint64_t low_watermark) {
  const std::uint64_t clean = clean_page_cache(stat);
  std::uint64_t figure = clean - std::min(clean / 2, low_watermark);
  if (stat.slab_reclaimable) {
    figure = saturating_add(figure, *stat.slab_reclaimable);
  }
  return figure == kSaturated ? 0 : figure;
}

std::uint64_t least_left(const std::vector<CgroupLevel>& levels, std::uint64_t low_watermark) {
  std::uint64_t available = kNoLimit;
  for (const CgroupLevel& level : levels) {
    if (level.cap == kNoLimit) {
      continue;
    }
    // The cap alone when the usage is unknown; never above the cap.
    const std::uint64_t kept_back =
        hierarchy_of(level.version).keeps_back_page_cache ? low_watermark : 0;
    const std::uint64_t held =
        level.usage ? left_of(*level.usage, level.stat ? reclaimable(*level.stat, kept_back) : 0)
                    : 0;
    available = std::min(available, left_of(level.cap, held));
  }
  return available;
}

std::uint64_t cgroup_memory_available(const FileReader& read, std::uint64_t low_watermark) {
  const std::optional<std::string> proc_cgroup = read("/proc/self/cgroup").text;
  const std::optional<std::string> mountinfo = read("/proc/self/mountinfo").text;
  if (!proc_cgroup || !mountinfo) {
    return kNoLimit;
  }
  std::vector<CgroupLevel> levels =
      walk_cgroup_levels(find_memory_cgroups(*proc_cgroup, *mountinfo), read);
  read_what_is_left(&levels, read);
  return beside_khugepaged(least_left(levels, low_watermark), read);
}

std::uint64_t beside_khugepaged(std::uint64_t room, const FileReader& read) {
  // Measured in v2 near the edge of a 32 MiB group with khugepaged scanning
  // without pause: 15 kills in 120 accepted runs, none with huge pages off
  // (measurements/cgroup_v2.txt).
  if (room == kNoLimit ||
      read("/sys/kernel/mm/transparent_hugepage/enabled").text.value_or("").find("[always]") ==
          std::string::npos) {
    return room;
  }
  const std::optional<std::uint64_t> huge_page = parse_value_file(
      read("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size").text.value_or(""));
  return left_of(room, huge_page.value_or(std::uint64_t{2} << 20));
}
