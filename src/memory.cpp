#include "memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// A plain decimal number: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() ||
      stop != end) {
    return std::nullopt;
  }
  return value;
}

// A file that holds one number and its newline.
std::optional<std::uint64_t> parse_value_file(std::string_view text) {
  if (text.empty() || text.back() != '\n') {
    return std::nullopt;
  }
  return parse_number(text.substr(0, text.size() - 1));
}

// Splits `text` at every `separator`; a final separator ends the last piece
// rather than starting an empty one.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pieces;
}

// A field of mountinfo with the kernel's octal escapes (\040 for a space,
// \134 for a backslash ...) decoded; nothing for a stray backslash.
std::optional<std::string> unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      text += field[i];
      continue;
    }
    if (field.size() - i < 4) {
      return std::nullopt;
    }
    int code = 0;
    for (std::size_t digit = i + 1; digit <= i + 3; ++digit) {
      if (field[digit] < '0' || field[digit] > '7') {
        return std::nullopt;
      }
      code = code * 8 + (field[digit] - '0');
    }
    if (code > 0377) {
      return std::nullopt;
    }
    text += static_cast<char>(code);
    i += 3;
  }
  return text;
}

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

// The process's cgroup path in the hierarchy of `version`, from
// /proc/self/cgroup ("id:controllers:path" lines); empty when absent.
std::string_view cgroup_path(std::string_view proc_cgroup, CgroupVersion version) {
  if (proc_cgroup.empty() || proc_cgroup.back() != '\n') {
    return {};
  }
  for (const std::string_view line : split(proc_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
      continue;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool wanted = version == CgroupVersion::kV2 ? id == "0" && controllers.empty()
                                                      : has_token(controllers, "memory");
    if (wanted && is_plain_path(path)) {
      return path;
    }
  }
  return {};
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

std::uint64_t bytes_of_pages(std::uint64_t pages) {
  const long page_size = sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = 0;
  if (page_size <= 0 ||
      __builtin_mul_overflow(pages, static_cast<std::uint64_t>(page_size), &bytes)) {
    return kNoLimit;
  }
  return bytes;
}

// What is left of `cap` beside `used`; 0 when used reaches it.
std::uint64_t left_of(std::uint64_t cap, std::uint64_t used) {
  return cap > used ? cap - used : 0;
}

// A v1 limit (memory.limit_in_bytes, hierarchical_memory_limit). v1 shows
// "no limit" as the largest page count in bytes, 2^63 less a page whatever
// the page size: any figure from 2^62 up is taken for it, since no machine
// comes near and no limit set by hand in bytes means more.
std::uint64_t v1_limit(std::optional<std::uint64_t> value) {
  return value && *value < (std::uint64_t{1} << 62) ? *value : kNoLimit;
}

// A v2 memory.max: "max" for no limit, else the limit in bytes, however
// large; anything else tells nothing.
std::uint64_t v2_limit(std::string_view text) {
  return text == "max\n" ? kNoLimit : parse_value_file(text).value_or(kNoLimit);
}

// The figures of a memory.stat that the check takes, in bytes; for v1 its
// hierarchical total_* figures, which hold the cgroup's descendants as its
// usage does.
struct StatFigures {
  std::uint64_t limit_up_the_tree = kNoLimit;  // v1: the least limit of the level and its ancestors
  std::uint64_t reclaimable = 0;               // what reclaim gives back before the limit kills
};

// A memory.stat text of "name value" lines; nothing when any line is not of
// that form.
//
// The kernel's own estimate of what the machine could give (MemAvailable,
// si_mem_available() in mm/show_mem.c) counts the page cache, active and
// inactive file pages, and the reclaimable slab. Within a cgroup, reclaim
// takes the same pages from the cgroup's LRU lists before it gives up on the
// limit, less those that it cannot drop at once: dirty pages and pages under
// writeback, which the v1 cgroup cannot even wait for. Figures used: v1
// total_active_file, total_inactive_file, total_dirty, total_writeback and
// hierarchical_memory_limit; v2 active_file, inactive_file, file_dirty,
// file_writeback and slab_reclaimable. v1's memory.stat has no slab figure:
// the kernel memory that v1 charges (in the usage only) mixes reclaimable
// dentries and inodes with page tables, stacks and socket buffers that
// reclaim cannot give back, so none of it is counted; a v1 cgroup full of
// reclaimable slab refuses runs that would fit, never the other way round.
std::optional<StatFigures> parse_stat(std::string_view stat, CgroupVersion version) {
  if (stat.empty() || stat.back() != '\n') {
    return std::nullopt;
  }
  const bool v1 = version == CgroupVersion::kV1;
  // In order: active and inactive file pages, dirty pages, pages under
  // writeback, reclaimable slab (v2 only).
  const std::array<std::string_view, 5> keys =
      v1 ? std::array<std::string_view, 5>{"total_active_file", "total_inactive_file",
                                           "total_dirty", "total_writeback", ""}
         : std::array<std::string_view, 5>{"active_file", "inactive_file", "file_dirty",
                                           "file_writeback", "slab_reclaimable"};
  std::array<std::optional<std::uint64_t>, 5> values{};
  std::optional<std::uint64_t> limit_up_the_tree;
  for (const std::string_view line : split(stat, '\n')) {
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = line.substr(0, space);
    const std::optional<std::uint64_t> value = parse_number(line.substr(space + 1));
    if (!value) {
      return std::nullopt;
    }
    if (v1 && name == "hierarchical_memory_limit") {
      limit_up_the_tree = value;
    }
    for (std::size_t key = 0; key < keys.size(); ++key) {
      if (!keys[key].empty() && name == keys[key]) {
        values[key] = value;
      }
    }
  }
  StatFigures figures;
  figures.limit_up_the_tree = v1 ? v1_limit(limit_up_the_tree) : kNoLimit;
  // The page cache counts only when all four of its figures are known: a
  // file count without its dirty pages would promise pages that cannot go.
  std::uint64_t file = 0;
  if (values[0] && values[1] && values[2] && values[3] &&
      !__builtin_add_overflow(*values[0], *values[1], &file)) {
    std::uint64_t pinned = 0;
    figures.reclaimable =
        __builtin_add_overflow(*values[2], *values[3], &pinned) ? 0 : left_of(file, pinned);
  }
  if (values[4] && __builtin_add_overflow(figures.reclaimable, *values[4], &figures.reclaimable)) {
    figures.reclaimable = 0;
  }
  return figures;
}

// What one cgroup level with the limit `cap` still lets its processes take:
// the limit less the usage that reclaim cannot give back; the limit alone
// when the usage is unknown; never above the limit.
std::uint64_t level_available(std::uint64_t cap, const std::optional<std::string>& usage,
                              const std::optional<StatFigures>& stat) {
  const std::optional<std::uint64_t> used = parse_value_file(usage.value_or(""));
  if (!used) {
    return cap;
  }
  return left_of(cap, left_of(*used, stat ? stat->reclaimable : 0));
}

// The least that the cgroup at `directory`, or any ancestor of it up to
// `mount_directory` (both included), still lets its processes take. Each
// level's files are read once, the usage and (v2) the statistics only where
// the level has a limit.
std::uint64_t cgroup_tree_available(const FileReader& read, const CgroupPlace& place,
                                    CgroupVersion version) {
  const bool v1 = version == CgroupVersion::kV1;
  std::string level = place.directory;
  const auto read_level = [&read, &level](const char* name) {
    return read((level == "/" ? "" : level) + name);
  };
  std::uint64_t available = kNoLimit;
  while (true) {
    std::uint64_t cap = kNoLimit;
    std::optional<StatFigures> stat;
    bool limits_above = true;
    if (v1) {
      stat = parse_stat(read_level("/memory.stat").value_or(""), version);
      cap = v1_limit(parse_value_file(read_level("/memory.limit_in_bytes").value_or("")));
      if (stat) {
        cap = std::min(cap, stat->limit_up_the_tree);
        // The least limit of the level and its ancestors, those outside this
        // view (a container's) included: none means none above either.
        limits_above = stat->limit_up_the_tree != kNoLimit;
      }
    } else {
      cap = v2_limit(read_level("/memory.max").value_or(""));
    }
    if (cap != kNoLimit) {
      const std::optional<std::string> usage =
          read_level(v1 ? "/memory.usage_in_bytes" : "/memory.current");
      if (!v1) {
        stat = parse_stat(read_level("/memory.stat").value_or(""), version);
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

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? bytes_of_pages(static_cast<std::uint64_t>(pages)) : kNoLimit;
}

// The soft limit on `resource`; kNoLimit for none.
std::uint64_t soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kNoLimit;
  }
  return limit.rlim_cur;
}

// glibc's malloc maps a block of its own, in whole pages, for every request
// whose chunk reaches this size (at start; it only rises from there).
constexpr std::uint64_t kMmapThreshold = std::uint64_t{128} * 1024;

// What the run touches besides its blocks once the check has passed: stdio's
// buffer, the stack, the profile's buffers.
constexpr std::uint64_t kRunReserve = std::uint64_t{1024} * 1024;

// Bytes that glibc's malloc takes for a request of `size` bytes, wherever it
// serves it: from its heap, a size word in front, rounded up to 16, never
// less than 32; from a mapping of its own (the threshold is dynamic, so for
// every chunk that may go there), that chunk and a word in whole pages.
bool malloc_footprint(std::uint64_t size, std::uint64_t page_size, std::uint64_t* footprint) {
  std::uint64_t chunk = 0;
  if (__builtin_add_overflow(size, 8U + 15U, &chunk)) {
    return false;
  }
  chunk &= ~std::uint64_t{15};
  *footprint = chunk < 32 ? 32 : chunk;
  if (chunk >= kMmapThreshold) {
    *footprint = (chunk + 8 + page_size - 1) / page_size * page_size;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return std::nullopt;
  }
  // Files of the kernel's show no size before they are read: the buffer
  // grows until a read finds the end.
  std::string content(4096, '\0');
  std::size_t size = 0;
  ssize_t got = 0;
  while ((got = read(file, content.data() + size, content.size() - size)) > 0) {
    size += static_cast<std::size_t>(got);
    if (size == content.size()) {
      content.resize(2 * content.size());
    }
  }
  close(file);
  if (got < 0) {
    return std::nullopt;
  }
  content.resize(size);
  return content;
}

std::uint64_t meminfo_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  constexpr std::string_view kUnit = " kB";
  std::uint64_t available = kNoLimit;
  for (const std::string_view line : split(meminfo, '\n')) {
    if (line.substr(0, kKey.size()) != kKey || line.size() < kKey.size() + kUnit.size() ||
        line.substr(line.size() - kUnit.size()) != kUnit) {
      continue;
    }
    std::string_view number = line.substr(kKey.size(), line.size() - kKey.size() - kUnit.size());
    const std::size_t digits = number.find_first_not_of(' ');
    if (digits == 0 || digits == std::string_view::npos) {
      continue;
    }
    number.remove_prefix(digits);
    const std::optional<std::uint64_t> kibibytes = parse_number(number);
    std::uint64_t bytes = 0;
    if (kibibytes && !__builtin_mul_overflow(*kibibytes, std::uint64_t{1024}, &bytes)) {
      available = std::min(available, bytes);
    }
  }
  return available;
}

CgroupPlace find_cgroup(std::string_view proc_cgroup, std::string_view mountinfo,
                        CgroupVersion version) {
  const std::string_view path = cgroup_path(proc_cgroup, version);
  if (path.empty()) {
    return {};
  }
  for (const std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash - fields.begin() < 6 || fields.end() - dash != 4) {
      continue;
    }
    const std::string_view type = dash[1];
    const bool wanted = version == CgroupVersion::kV2
                            ? type == "cgroup2"
                            : type == "cgroup" && has_token(dash[3], "memory");
    const std::optional<std::string> root = unescape(fields[3]);
    const std::optional<std::string> mount_point = unescape(fields[4]);
    if (!wanted || !root || !mount_point || !is_plain_path(*root) || !is_plain_path(*mount_point)) {
      continue;
    }
    const std::optional<std::string_view> rest = below(path, *root);
    if (!rest) {
      continue;
    }
    const std::string& mount_directory = *mount_point;
    return {mount_directory == "/" && !rest->empty() ? std::string(*rest)
                                                     : mount_directory + std::string(*rest),
            mount_directory};
  }
  return {};
}

std::uint64_t cgroup_memory_available(const FileReader& read) {
  const std::optional<std::string> proc_cgroup = read("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) {
    return kNoLimit;
  }
  std::uint64_t available = kNoLimit;
  for (const CgroupVersion version : {CgroupVersion::kV1, CgroupVersion::kV2}) {
    const CgroupPlace place = find_cgroup(*proc_cgroup, *mountinfo, version);
    if (!place.directory.empty()) {
      available = std::min(available, cgroup_tree_available(read, place, version));
    }
  }
  return available;
}

std::uint64_t process_limits_available(const FileReader& read) {
  const std::uint64_t address_space = soft_limit(RLIMIT_AS);
  const std::uint64_t data = soft_limit(RLIMIT_DATA);
  if (address_space == kNoLimit && data == kNoLimit) {
    return kNoLimit;
  }
  // statm: size resident shared text lib data dt, in pages.
  const std::string statm = read("/proc/self/statm").value_or("");
  const std::vector<std::string_view> fields =
      statm.empty() || statm.back() != '\n'
          ? std::vector<std::string_view>()
          : split(std::string_view(statm).substr(0, statm.size() - 1), ' ');
  if (fields.size() != 7 || !std::all_of(fields.begin(), fields.end(),
                                         [](std::string_view f) { return parse_number(f); })) {
    return std::min(address_space, data);
  }
  return std::min(left_of(address_space, bytes_of_pages(*parse_number(fields[0]))),
                  left_of(data, bytes_of_pages(*parse_number(fields[5]))));
}

std::uint64_t memory_available(const FileReader& read) {
  std::uint64_t available = physical_memory();
  available = std::min(available, meminfo_available(read("/proc/meminfo").value_or("")));
  available = std::min(available, cgroup_memory_available(read));
  return std::min(available, process_limits_available(read));
}

std::uint64_t tables_memory_needed(int students_number, int grades_number,
                                   std::uint64_t output_cache) {
  if (students_number <= 0) {
    return 0;
  }
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const auto students = static_cast<std::uint64_t>(students_number);
  const std::uint64_t cells = grades_number > 0 ? static_cast<std::uint64_t>(grades_number) : 0;
  std::uint64_t row = 0;
  std::uint64_t pointers = 0;
  std::uint64_t column = 0;
  std::uint64_t rows = 0;
  std::uint64_t total = 0;
  const bool representable = malloc_footprint(cells * sizeof(int), page_size, &row) &&
                             malloc_footprint(students * sizeof(int*), page_size, &pointers) &&
                             malloc_footprint(students * sizeof(int), page_size, &column) &&
                             !__builtin_mul_overflow(row, 2 * students, &rows) &&
                             !__builtin_add_overflow(rows, 2 * pointers, &total) &&
                             !__builtin_add_overflow(total, column, &total) && total <= SIZE_MAX;
  // The kernel's page tables, 8 bytes for each page that the blocks touch;
  // the page cache of the printed tables, where it outgrows the column copy
  // that is released before they are printed.
  std::uint64_t needed = 0;
  if (!representable || __builtin_add_overflow(total, total / (page_size / 8), &needed) ||
      __builtin_add_overflow(needed, kRunReserve, &needed) ||
      __builtin_add_overflow(needed, left_of(output_cache, column), &needed)) {
    return UINT64_MAX;
  }
  return needed;
}

bool tables_fit_in_memory(int students_number, int grades_number, std::uint64_t output_cache,
                          const FileReader& read) {
  if (students_number <= 0) {
    return true;
  }
  // Tables no larger than the reserve, which the rest of the run takes
  // unchecked anyway, are not worth the check's dozen system calls: about
  // half a millisecond, a sixteenth of a small run. Their printed text is
  // at most one and a half times their size.
  if (tables_memory_needed(students_number, grades_number) <= 2 * kRunReserve) {
    return true;
  }
  const std::uint64_t needed = tables_memory_needed(students_number, grades_number, output_cache);
  return needed != UINT64_MAX && needed <= memory_available(read);
}
