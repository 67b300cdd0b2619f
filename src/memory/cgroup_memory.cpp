#include "memory/cgroup_memory.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "memory/kernel_text.h"
#include "memory/saturating.h"

namespace {

bool has_token(std::string_view list, std::string_view token) {
  const std::vector<std::string_view> tokens = split(list, ',');
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// An absolute path of plain components: no ".", "..", nor empty one inside.
bool is_plain_path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  if (path == "/") {
    return true;
  }
  for (const std::string_view component : split(path.substr(1), '/')) {
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
  }
  return path.back() != '/';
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

// The figures of a memory.stat that the check takes, in bytes; each one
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
  // form: then it is read at every level, and none there means none above.
  bool stat_limits_ancestors;
  StatNames stat;
};

// v1's memory.stat gives the level's own figures and the hierarchical
// total_* ones, which hold the cgroup's descendants as its usage does: the
// check takes those. It has no slab figure: the kernel memory that v1
// charges (in the usage only) mixes reclaimable dentries and inodes with page
// tables, stacks and socket buffers that reclaim cannot give back, so none
// of it is counted; a v1 cgroup full of reclaimable slab refuses runs that
// would fit, never the other way round.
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
    {"total_active_file", "total_inactive_file", "total_dirty", "total_writeback", "",
     "hierarchical_memory_limit"},
};

// v2's memory.max is "max" for no limit, else the limit in bytes, however
// large; anything else tells nothing. memory.high, of the same form, counts
// as a limit too: past it the kernel does not kill but throttles the group,
// making each allocation wait for reclaim, and reclaim without swap cannot
// take a run's tables back, so a run that fits only above it is slowed
// several times over while it holds them (measurements/cgroup_v2.txt).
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
    {"active_file", "inactive_file", "file_dirty", "file_writeback", "slab_reclaimable", ""},
};

constexpr std::array<const Hierarchy*, 2> kHierarchies = {&kV1, &kV2};

const Hierarchy& hierarchy_of(CgroupVersion version) {
  return version == CgroupVersion::kV1 ? kV1 : kV2;
}

// The limit of the level at `directory`: the lesser of its limit file and
// its throttle file; kNoLimit for none.
std::uint64_t level_limit(const FileReader& read, const Hierarchy& hierarchy,
                          const std::string& directory) {
  const auto read_level = [&read, &directory](std::string_view name) {
    return read((directory == "/" ? "" : directory) + "/" + std::string(name));
  };
  std::uint64_t limit = hierarchy.limit(read_level(hierarchy.limit_file).value_or(""));
  if (*hierarchy.throttle_file != '\0') {
    limit = std::min(limit, hierarchy.limit(read_level(hierarchy.throttle_file).value_or("")));
  }
  return limit;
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

// A hierarchy's place and the mountinfo line that gives it.
struct Listed {
  CgroupPlace place;
  std::size_t line = 0;
};

// For each of kHierarchies, the place of the process's cgroup by the first
// mount of that hierarchy whose root holds it, in one pass over mountinfo.
std::array<std::optional<Listed>, kHierarchies.size()> find_places(std::string_view proc_cgroup,
                                                                   std::string_view mountinfo) {
  std::array<std::string_view, kHierarchies.size()> paths;
  for (std::size_t which = 0; which < kHierarchies.size(); ++which) {
    paths[which] = cgroup_path(proc_cgroup, *kHierarchies[which]);
  }
  std::array<std::optional<Listed>, kHierarchies.size()> found;
  if (std::all_of(paths.begin(), paths.end(), [](std::string_view path) { return path.empty(); })) {
    return found;
  }
  const std::vector<std::string_view> lines = split(mountinfo, '\n');
  for (std::size_t line = 0; line < lines.size(); ++line) {
    const std::optional<MountLine> mount = parse_mount_line(lines[line]);
    if (!mount) {
      continue;
    }
    for (std::size_t which = 0; which < kHierarchies.size(); ++which) {
      if (found[which] || paths[which].empty() ||
          !kHierarchies[which]->is_mount(mount->type, mount->super_options)) {
        continue;
      }
      const std::optional<std::string> root = unescape_mount_field(mount->root);
      const std::optional<std::string> mount_point = unescape_mount_field(mount->mount_point);
      if (!root || !mount_point || !is_plain_path(*root) || !is_plain_path(*mount_point)) {
        continue;
      }
      const std::optional<std::string_view> rest = below(paths[which], *root);
      if (!rest) {
        continue;
      }
      const std::string& mount_directory = *mount_point;
      found[which] =
          Listed{{mount_directory == "/" && !rest->empty() ? std::string(*rest)
                                                           : mount_directory + std::string(*rest),
                  mount_directory},
                 line};
    }
  }
  return found;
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
  for (const std::string_view line : split(text, '\n')) {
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

// What reclaim gives back of a cgroup's memory before its limit kills.
//
// The kernel's own estimate of what the machine could give (MemAvailable,
// si_mem_available() in mm/show_mem.c) counts the page cache, active and
// inactive file pages, and the reclaimable slab. Within a cgroup, reclaim
// takes the same pages from the cgroup's LRU lists before it gives up on the
// limit, less those that it cannot drop at once: dirty pages and pages under
// writeback, which the v1 cgroup cannot even wait for.
std::uint64_t reclaimable(const MemoryStat& stat) {
  // The page cache counts only when all four of its figures are known: a
  // file count without its dirty pages would promise pages that cannot go.
  // Figures too large to add are nonsense, and promise nothing.
  std::uint64_t figure = 0;
  if (stat.active_file && stat.inactive_file && stat.dirty && stat.writeback) {
    const std::uint64_t file = saturating_add(*stat.active_file, *stat.inactive_file);
    const std::uint64_t pinned = saturating_add(*stat.dirty, *stat.writeback);
    figure = file == kSaturated || pinned == kSaturated ? 0 : left_of(file, pinned);
  }
  if (stat.slab_reclaimable) {
    figure = saturating_add(figure, *stat.slab_reclaimable);
  }
  return figure == kSaturated ? 0 : figure;
}

// What one cgroup level with the limit `cap` still lets its processes take:
// the limit less the usage that reclaim cannot give back; the limit alone
// when the usage is unknown; never above the limit.
std::uint64_t level_available(std::uint64_t cap, const std::optional<std::string>& usage,
                              const std::optional<MemoryStat>& stat) {
  const std::optional<std::uint64_t> used = parse_value_file(usage.value_or(""));
  if (!used) {
    return cap;
  }
  return left_of(cap, left_of(*used, stat ? reclaimable(*stat) : 0));
}

// The least that the cgroup at `place.directory`, or any ancestor of it up to
// `place.mount_directory` (both included), still lets its processes take.
// Each level's files are read once, the usage (and the statistics, unless
// they give the limits) only where the level has a limit.
std::uint64_t cgroup_tree_available(const FileReader& read, const Hierarchy& hierarchy,
                                    const CgroupPlace& place) {
  std::string level = place.directory;
  const auto read_level = [&read, &level](std::string_view name) {
    return read((level == "/" ? "" : level) + "/" + std::string(name));
  };
  const auto read_stat = [&read_level, &hierarchy] {
    return parse_memory_stat(read_level("memory.stat").value_or(""), hierarchy.stat);
  };
  std::uint64_t available = kNoLimit;
  while (true) {
    std::optional<MemoryStat> stat;
    if (hierarchy.stat_limits_ancestors) {
      stat = read_stat();
    }
    std::uint64_t cap = level_limit(read, hierarchy, level);
    bool limits_above = true;
    if (stat && hierarchy.stat_limits_ancestors) {
      const std::uint64_t up_the_tree = v1_limit(stat->hierarchical_limit);
      cap = std::min(cap, up_the_tree);
      limits_above = up_the_tree != kNoLimit;
    }
    if (cap != kNoLimit) {
      const std::optional<std::string> usage = read_level(hierarchy.usage_file);
      if (!hierarchy.stat_limits_ancestors) {
        stat = read_stat();
      }
      available = std::min(available, level_available(cap, usage, stat));
    }
    const std::size_t slash = level.rfind('/');
    if (!limits_above || level == place.mount_directory ||
        level.size() <= place.mount_directory.size() || slash == std::string::npos) {
      return available;
    }
    level.resize(std::max<std::size_t>(slash, 1));
  }
}

// What khugepaged may charge to a cgroup beside the pages that it replaces:
// with transparent huge pages always on, it collapses a run's small pages
// into a huge page that it allocates, and charges to the run's cgroup,
// before it frees them, so that near the limit the run's next fault finds no
// room and the run is killed. Measured in v2 near the edge of a 32 MiB group
// with khugepaged scanning without pause: 15 kills in 120 accepted runs,
// none with huge pages off (measurements/cgroup_v2.txt). One huge page
// (hpage_pmd_size, 2 MiB on x86-64) where they are always on; none else.
std::uint64_t collapse_room(const FileReader& read) {
  const std::string enabled = read("/sys/kernel/mm/transparent_hugepage/enabled").value_or("");
  if (enabled.find("[always]") == std::string::npos) {
    return 0;
  }
  return parse_value_file(read("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size").value_or(""))
      .value_or(std::uint64_t{2} << 20);
}

}  // namespace

CgroupPlace find_cgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                        CgroupVersion version) {
  const auto found = find_places(proc_cgroup, mountinfo);
  for (std::size_t which = 0; which < kHierarchies.size(); ++which) {
    if (kHierarchies[which]->version == version && found[which]) {
      return found[which]->place;
    }
  }
  return {};
}

std::vector<MemoryCgroup> find_memory_cgroups(std::string_view proc_cgroup,
                                              std::string_view mountinfo) {
  auto found = find_places(proc_cgroup, mountinfo);
  // The hierarchies in the order in which their mounts are listed.
  static_assert(kHierarchies.size() == 2);
  std::array<std::size_t, 2> order = {0, 1};
  if (found[1] && (!found[0] || found[1]->line < found[0]->line)) {
    std::swap(order[0], order[1]);
  }
  std::vector<MemoryCgroup> cgroups;
  for (const std::size_t which : order) {
    if (!found[which]) {
      continue;
    }
    const CgroupPlace& place = found[which]->place;
    if (std::none_of(cgroups.begin(), cgroups.end(), [&place](const MemoryCgroup& kept) {
          return share_a_directory(kept.place, place);
        })) {
      cgroups.push_back({kHierarchies[which]->version, std::move(found[which]->place)});
    }
  }
  return cgroups;
}

std::uint64_t cgroup_memory_available(const FileReader& read) {
  const std::optional<std::string> proc_cgroup = read("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) {
    return kNoLimit;
  }
  std::uint64_t available = kNoLimit;
  for (const MemoryCgroup& cgroup : find_memory_cgroups(*proc_cgroup, *mountinfo)) {
    available = std::min(available,
                         cgroup_tree_available(read, hierarchy_of(cgroup.version), cgroup.place));
  }
  return available == kNoLimit ? kNoLimit : left_of(available, collapse_room(read));
}

std::vector<std::string> limited_cgroup_directories(const FileReader& read) {
  const std::optional<std::string> proc_cgroup = read("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  std::vector<std::string> limited;
  if (!proc_cgroup || !mountinfo) {
    return limited;
  }
  for (const MemoryCgroup& cgroup : find_memory_cgroups(*proc_cgroup, *mountinfo)) {
    const Hierarchy& hierarchy = hierarchy_of(cgroup.version);
    const std::size_t first = limited.size();
    std::string level = cgroup.place.directory;
    while (true) {
      if (level_limit(read, hierarchy, level) != kNoLimit) {
        limited.push_back(level);
      }
      const std::size_t slash = level.rfind('/');
      if (level == cgroup.place.mount_directory ||
          level.size() <= cgroup.place.mount_directory.size() || slash == std::string::npos) {
        break;
      }
      level.resize(std::max<std::size_t>(slash, 1));
    }
    std::reverse(limited.begin() + static_cast<std::ptrdiff_t>(first), limited.end());
  }
  return limited;
}
