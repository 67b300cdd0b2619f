// The parsers of the memory check on arbitrary text: no crash, no read past
// the text, and no figure above a limit that the text gives.
//
// Input: a byte that picks the parser (and the cgroup version), then up to
// three texts separated by NUL bytes: meminfo; /proc/self/cgroup and
// mountinfo; or a cgroup's limit, usage and memory.stat.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "memory_limit.h"

namespace {

// The texts after the selector byte, each in a block of its own size, so
// that the sanitizer sees a read past its end.
std::vector<std::string> texts(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces(3);
  std::size_t piece = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && piece < 2) {
      ++piece;
    } else {
      pieces[piece] += static_cast<char>(data[i]);
    }
  }
  return pieces;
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

void check_meminfo(const std::string& text) {
  const std::uint64_t result = meminfo_available(text);
  // Every line "MemAvailable:", spaces, digits, " kB" bounds the result; the
  // least of them is the result.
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
  require(result == least, "meminfo_available is not the least MemAvailable line");
}

void check_place(const std::string& proc_cgroup, const std::string& mountinfo,
                 CgroupVersion version) {
  const CgroupPlace place = find_cgroup(proc_cgroup, mountinfo, version, "");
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

void check_level(const std::string& limit, const std::string& usage, const std::string& stat,
                 CgroupVersion version) {
  const std::uint64_t result = cgroup_level_available(version, limit, usage, stat);
  std::uint64_t cap = 0;
  const bool limited =
      !limit.empty() && limit.back() == '\n' && decimal(limit.substr(0, limit.size() - 1), &cap);
  if (limited) {
    require(result <= cap, "more available than the limit");
  }
  const bool hierarchical =
      version == CgroupVersion::kV1 && stat.find("hierarchical_memory_limit ") != std::string::npos;
  require(result == kNoLimit || limited || hierarchical, "a figure without a limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  const std::vector<std::string> text = texts(data + 1, size - 1);
  const CgroupVersion version = (selector & 1) != 0 ? CgroupVersion::kV2 : CgroupVersion::kV1;
  switch ((selector >> 1) % 3) {
    case 0:
      check_meminfo(text[0]);
      break;
    case 1:
      check_place(text[0], text[1], version);
      break;
    default:
      check_level(text[0], text[1], text[2], version);
      break;
  }
  return 0;
}
