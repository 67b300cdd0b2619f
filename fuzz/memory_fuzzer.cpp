// The whole memory decision on arbitrary files, handed to it through its
// reader: no crash, no read past a text, each file read at most once, and no
// figure above the machine's memory, MemAvailable or a cgroup limit that the
// texts give.
//
// Input: a byte whose low seven bits make the matching file unreadable and
// whose high bit asks for a printed run's page cache, then up to seven texts
// separated by NUL bytes: /proc/meminfo, /proc/self/cgroup,
// /proc/self/mountinfo, /proc/self/statm, and every cgroup level's limit
// (memory.max, memory.limit_in_bytes), usage (memory.current,
// memory.usage_in_bytes) and memory.stat.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "memory/cgroup_memory.h"
#include "memory/memory.h"
#include "memory/process_memory.h"

namespace {

constexpr std::size_t kTexts = 7;

// The texts after the selector byte, each in a block of its own size, so
// that the sanitizer sees a read past its end.
std::array<std::string, kTexts> texts(const std::uint8_t* data, std::size_t size) {
  std::array<std::string, kTexts> pieces;
  std::size_t piece = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && piece < kTexts - 1) {
      ++piece;
    } else {
      pieces[piece] += static_cast<char>(data[i]);
    }
  }
  return pieces;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Which text stands for `path`; kTexts for none.
std::size_t text_of(const std::string& path) {
  const std::array<const char*, 4> proc = {"/proc/meminfo", "/proc/self/cgroup",
                                           "/proc/self/mountinfo", "/proc/self/statm"};
  for (std::size_t i = 0; i < proc.size(); ++i) {
    if (path == proc[i]) {
      return i;
    }
  }
  if (ends_with(path, "/memory.max") || ends_with(path, "/memory.limit_in_bytes")) {
    return 4;
  }
  if (ends_with(path, "/memory.current") || ends_with(path, "/memory.usage_in_bytes")) {
    return 5;
  }
  return ends_with(path, "/memory.stat") ? 6 : kTexts;
}

// The value of a text of digits alone, leading zeros and all, if it is
// within 64 bits.
bool decimal(const std::string& text, std::uint64_t* value) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  *value = parsed;
  return errno == 0;
}

// The least line "MemAvailable:", spaces, digits, " kB" of `text`, in bytes.
std::uint64_t least_mem_available(const std::string& text) {
  std::uint64_t least = kNoLimit;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string key = "MemAvailable:";
    const std::string unit = " kB";
    if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + unit.size() + 2 ||
        line.compare(line.size() - unit.size(), unit.size(), unit) != 0 ||
        line[key.size()] != ' ') {
      continue;
    }
    std::string number = line.substr(key.size(), line.size() - key.size() - unit.size());
    number.erase(0, number.find_first_not_of(' '));
    std::uint64_t kibibytes = 0;
    if (decimal(number, &kibibytes) && kibibytes <= kNoLimit / 1024) {
      least = std::min(least, kibibytes * 1024);
    }
  }
  return least;
}

void check_place(const std::string& proc_cgroup, const std::string& mountinfo,
                 CgroupVersion version) {
  const CgroupPlace place = find_cgroup(proc_cgroup, mountinfo, version);
  if (place.directory.empty()) {
    require(place.mount_directory.empty(), "a mount without a cgroup");
    return;
  }
  require(place.mount_directory.front() == '/', "mount directory not absolute");
  require(place.directory.compare(0, place.mount_directory.size(), place.mount_directory) == 0 ||
              place.mount_directory == "/",
          "cgroup outside its mount");
  require(place.directory.find("/../") == std::string::npos &&
              place.directory.find("/./") == std::string::npos,
          "cgroup path climbs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  const std::array<std::string, kTexts> text = texts(data + 1, size - 1);
  std::map<std::string, int> reads;
  const FileReader reader = [&](const std::string& path) -> std::optional<std::string> {
    ++reads[path];
    const std::size_t which = text_of(path);
    if (which == kTexts || (selector >> which & 1) != 0) {
      return std::nullopt;
    }
    return text[which];
  };
  const bool readable_meminfo = (selector & 1) == 0;
  require(meminfo_available(text[0]) == least_mem_available(text[0]),
          "meminfo_available is not the least MemAvailable line");
  check_place(text[1], text[2], CgroupVersion::kV1);
  check_place(text[1], text[2], CgroupVersion::kV2);

  const std::uint64_t available = memory_available(reader);
  for (const auto& [path, count] : reads) {
    require(count == 1, "a file read twice");
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  require(available <= static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size),
          "more available than the machine has");
  if (readable_meminfo) {
    require(available <= meminfo_available(text[0]), "more available than MemAvailable");
  }
  // A limit that every level gives bounds what the cgroups leave, once the
  // process's cgroup is found in a hierarchy that the check reads: v2 takes
  // any number, v1 any below 2^62.
  std::uint64_t limit = 0;
  const bool limit_readable = (selector >> 4 & 1) == 0 && (selector & 0x06) == 0;
  if (limit_readable && !text[4].empty() && text[4].back() == '\n' &&
      decimal(text[4].substr(0, text[4].size() - 1), &limit)) {
    const std::uint64_t cgroups = cgroup_memory_available(reader);
    const std::vector<MemoryCgroup> walked = find_memory_cgroups(text[1], text[2]);
    if (std::any_of(walked.begin(), walked.end(), [limit](const MemoryCgroup& cgroup) {
          return cgroup.version == CgroupVersion::kV2 || limit < (std::uint64_t{1} << 62);
        })) {
      require(cgroups <= limit, "more available than a cgroup's limit");
    }
  }
  const std::uint64_t output_cache = (selector & 0x80) != 0 ? std::uint64_t{5} << 20 : 0;
  const std::uint64_t needed = tables_memory_needed(1000000, 10, output_cache);
  require(tables_fit_in_memory(1000000, 10, output_cache, reader) == (needed <= available),
          "the decision is not the estimate against what is available");
  return 0;
}
