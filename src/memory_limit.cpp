#include "memory_limit.h"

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

// Bounds on what is read of each file: the kernel writes far less, and a
// longer file is no file of the kind expected.
constexpr std::size_t kValueFileBound = 4096;
constexpr std::size_t kTableFileBound = std::size_t{64} * 1024;
constexpr std::size_t kMountinfoBound = std::size_t{1024} * 1024;

// cgroup v1 shows "no limit" as the largest page count in bytes, 2^63 less
// a page; no real limit comes near, and no figure of v2's either.
constexpr std::uint64_t kV1NoLimit = std::uint64_t{1} << 62;

// The whole content of `path`, or nothing when it cannot be read or holds
// more than `bound` bytes. By system calls: the first file stream of a
// process costs more than all the files that the check reads.
std::optional<std::string> read_bounded(const std::string& path, std::size_t bound) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return std::nullopt;
  }
  std::string content;
  std::array<char, 4096> chunk{};
  ssize_t got = 0;
  while (content.size() <= bound && (got = read(file, chunk.data(), chunk.size())) > 0) {
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
  close(file);
  if (got < 0 || content.size() > bound) {
    return std::nullopt;
  }
  return content;
}

std::string read_or_empty(const std::string& path, std::size_t bound) {
  return read_bounded(path, bound).value_or(std::string());
}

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

// The value of `key` in a memory.stat text of "name value" lines. Nothing
// when the key is missing or any line is not of that form.
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
  if (stat.empty() || stat.back() != '\n') {
    return std::nullopt;
  }
  std::optional<std::uint64_t> found;
  for (const std::string_view line : split(stat, '\n')) {
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> value = parse_number(line.substr(space + 1));
    if (!value) {
      return std::nullopt;
    }
    if (line.substr(0, space) == key) {
      found = value;
    }
  }
  return found;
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

// What a resource limit leaves beside `used` bytes; kNoLimit for none.
std::uint64_t left_under(int resource, std::optional<std::uint64_t> used) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kNoLimit;
  }
  const std::uint64_t cap = limit.rlim_cur;
  if (!used) {
    return cap;
  }
  return cap > *used ? cap - *used : 0;
}

}  // namespace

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
                        CgroupVersion version, const std::string& root_directory) {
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
    std::string mount_directory = root_directory + *mount_point;
    if (mount_directory.size() > 1 && mount_directory.back() == '/') {
      mount_directory.pop_back();  // a mount at / below a root directory
    }
    return {mount_directory == "/" && !rest->empty() ? std::string(*rest)
                                                     : mount_directory + std::string(*rest),
            mount_directory};
  }
  return {};
}

std::uint64_t cgroup_level_available(CgroupVersion version, std::string_view limit,
                                     std::string_view usage, std::string_view stat) {
  const bool v1 = version == CgroupVersion::kV1;
  std::uint64_t cap = kNoLimit;
  if (!v1 && limit == "max\n") {
    cap = kNoLimit;
  } else if (const std::optional<std::uint64_t> value = parse_value_file(limit)) {
    cap = *value;
  }
  if (v1) {
    // The least limit on the cgroup and its ancestors, those outside this
    // view (a container's) included.
    cap = std::min(cap, stat_value(stat, "hierarchical_memory_limit").value_or(kNoLimit));
  }
  const std::optional<std::uint64_t> used = parse_value_file(usage);
  if (cap == kNoLimit || !used) {
    return cap;
  }
  // Inactive file pages are the page cache that the kernel reclaims before
  // it gives up on the limit.
  const std::uint64_t reclaimable =
      stat_value(stat, v1 ? "total_inactive_file" : "inactive_file").value_or(0);
  const std::uint64_t held = *used > reclaimable ? *used - reclaimable : 0;
  return cap > held ? cap - held : 0;
}

std::uint64_t cgroup_tree_available(const std::string& directory,
                                    const std::string& mount_directory, CgroupVersion version) {
  const bool v1 = version == CgroupVersion::kV1;
  const char* limit_file = v1 ? "/memory.limit_in_bytes" : "/memory.max";
  const char* usage_file = v1 ? "/memory.usage_in_bytes" : "/memory.current";
  std::uint64_t available = kNoLimit;
  std::string level = directory;
  while (true) {
    // Each file costs a system call or three, so a level without a limit
    // is not read further; for v1, whose statistics give the least limit of
    // the level and its ancestors, neither are the levels above one whose
    // statistics show none.
    const std::string limit = read_or_empty(level + limit_file, kValueFileBound);
    const std::string stat = v1 ? read_or_empty(level + "/memory.stat", kTableFileBound) : "";
    if (cgroup_level_available(version, limit, "", stat) < kV1NoLimit) {
      available = std::min(available,
                           cgroup_level_available(
                               version, limit, read_or_empty(level + usage_file, kValueFileBound),
                               v1 ? stat : read_or_empty(level + "/memory.stat", kTableFileBound)));
    }
    const std::optional<std::uint64_t> limit_up_the_tree =
        v1 ? stat_value(stat, "hierarchical_memory_limit") : std::nullopt;
    if (limit_up_the_tree && *limit_up_the_tree >= kV1NoLimit) {
      return available;
    }
    const std::size_t slash = level.rfind('/');
    if (level == mount_directory || level.size() <= mount_directory.size() ||
        slash == std::string::npos) {
      return available;
    }
    level.resize(std::max<std::size_t>(slash, 1));
  }
}

std::uint64_t cgroup_memory_available(const std::string& proc_directory,
                                      const std::string& root_directory) {
  const std::optional<std::string> proc_cgroup =
      read_bounded(proc_directory + "/self/cgroup", kTableFileBound);
  const std::optional<std::string> mountinfo =
      read_bounded(proc_directory + "/self/mountinfo", kMountinfoBound);
  if (!proc_cgroup || !mountinfo) {
    return kNoLimit;
  }
  std::uint64_t available = kNoLimit;
  for (const CgroupVersion version : {CgroupVersion::kV1, CgroupVersion::kV2}) {
    const CgroupPlace place = find_cgroup(*proc_cgroup, *mountinfo, version, root_directory);
    if (!place.directory.empty()) {
      available = std::min(available,
                           cgroup_tree_available(place.directory, place.mount_directory, version));
    }
  }
  return available;
}

std::uint64_t process_limits_available(const std::string& proc_directory) {
  rlimit address_space{};
  rlimit data{};
  if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur == RLIM_INFINITY &&
      getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur == RLIM_INFINITY) {
    return kNoLimit;
  }
  // statm: size resident shared text lib data dt, in pages.
  std::optional<std::uint64_t> mapped;
  std::optional<std::uint64_t> data_and_stack;
  const std::string statm = read_or_empty(proc_directory + "/self/statm", kValueFileBound);
  const std::vector<std::string_view> fields =
      statm.empty() || statm.back() != '\n'
          ? std::vector<std::string_view>()
          : split(std::string_view(statm).substr(0, statm.size() - 1), ' ');
  if (fields.size() == 7 && std::all_of(fields.begin(), fields.end(),
                                        [](std::string_view f) { return parse_number(f); })) {
    mapped = bytes_of_pages(*parse_number(fields[0]));
    data_and_stack = bytes_of_pages(*parse_number(fields[5]));
  }
  return std::min(left_under(RLIMIT_AS, mapped), left_under(RLIMIT_DATA, data_and_stack));
}

std::uint64_t memory_available() {
  std::uint64_t available = kNoLimit;
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages > 0) {
    available = bytes_of_pages(static_cast<std::uint64_t>(pages));
  }
  available =
      std::min(available, meminfo_available(read_or_empty("/proc/meminfo", kTableFileBound)));
  available = std::min(available, cgroup_memory_available("/proc", ""));
  return std::min(available, process_limits_available("/proc"));
}
