/*
 * Turns sysconf figures, texts of /proc and getrlimit answers into byte counts that a caller can
 * combine by taking the least. The two text parsers work only on the view handed to them, while
 * the limits check fetches its own file through the reader. A line that is not in the expected
 * form is skipped, so a source without a usable figure yields kNoLimit and does not lower that
 * minimum. Nothing is kept between calls.
 */
#include "memory/process_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "memory/kernel_text.h"
#include "memory/saturating.h"

namespace {

std::uint64_t bytes_of_pages(std::uint64_t pages) {
  const long page_size = sysconf(_SC_PAGESIZE);
  return page_size > 0 ? saturating_mul(pages, static_cast<std::uint64_t>(page_size)) : kNoLimit;
}

// The soft limit on `resource`; kNoLimit for none.
std::uint64_t soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kNoLimit;
  }
  return limit.rlim_cur;
}

}  // namespace

std::uint64_t machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? bytes_of_pages(static_cast<std::uint64_t>(pages)) : kNoLimit;
}

std::uint64_t meminfo_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  constexpr std::string_view kUnit = " kB";
  std::uint64_t available = kNoLimit;
  for (const std::string_view line : split(meminfo, '\n')) {
    // The length test keeps key and unit from overlapping, so the subtraction below cannot wrap.
    if (line.substr(0, kKey.size()) != kKey || line.size() < kKey.size() + kUnit.size() ||
        line.substr(line.size() - kUnit.size()) != kUnit) {
      continue;
    }
    // For "MemAvailable:    2048 kB" this leaves "    2048"; four spaces are dropped and 2048 *
    // 1024 gives 2097152 bytes.
    std::string_view number = line.substr(kKey.size(), line.size() - kKey.size() - kUnit.size());
    const std::size_t digits = number.find_first_not_of(' ');
    if (digits == 0 || digits == std::string_view::npos) {
      continue;
    }
    number.remove_prefix(digits);
    const std::optional<std::uint64_t> kibibytes = parse_number(number);
    if (kibibytes) {
      available = std::min(available, saturating_mul(*kibibytes, 1024));
    }
  }
  return available;
}

std::uint64_t zoneinfo_low_watermark(std::string_view zoneinfo) {
  // Each zone's watermarks are lines "        low      N", in pages.
  constexpr std::string_view kKey = "low ";
  std::uint64_t pages = 0;
  bool found = false;
  while (!zoneinfo.empty()) {
    // A last line without a newline makes find return npos; the two min calls then take the rest
    // and leave the text empty, which ends the loop.
    const std::size_t end = std::min(zoneinfo.find('\n'), zoneinfo.size());
    std::string_view line = zoneinfo.substr(0, end);
    zoneinfo.remove_prefix(std::min(end + 1, zoneinfo.size()));
    const std::size_t start = line.find_first_not_of(' ');
    // Only an indented line whose first word is exactly "low" counts, hence the space in the key.
    if (start == 0 || start == std::string_view::npos || line.substr(start, kKey.size()) != kKey) {
      continue;
    }
    line.remove_prefix(start + kKey.size());
    const std::optional<std::uint64_t> low =
        parse_number(line.substr(std::min(line.find_first_not_of(' '), line.size())));
    if (low) {
      pages = saturating_add(pages, *low);
      found = true;
    }
  }
  // A sum of 0 pages from lines that were read differs from no line at all. Lows of 5 and 10 pages
  // of 4096 bytes give 61440.
  return found ? bytes_of_pages(pages) : kNoLimit;
}

std::uint64_t process_limits_available(const FileReader& read) {
  const std::uint64_t address_space = soft_limit(RLIMIT_AS);
  const std::uint64_t data = soft_limit(RLIMIT_DATA);
  // Without either limit, statm need not be read.
  if (address_space == kNoLimit && data == kNoLimit) {
    return kNoLimit;
  }
  // statm: size resident shared text lib data dt, in pages.
  const std::string statm = read("/proc/self/statm").text.value_or("");
  const std::vector<std::string_view> fields =
      statm.empty() || statm.back() != '\n'
          ? std::vector<std::string_view>()
          : split(std::string_view(statm).substr(0, statm.size() - 1), ' ');
  // Every field must parse before any is used, which is what allows the unchecked dereferences
  // below.
  if (fields.size() != 7 || !std::all_of(fields.begin(), fields.end(),
                                         [](std::string_view f) { return parse_number(f); })) {
    return std::min(address_space, data);
  }
  // With 4096-byte pages, a size of 25600 pages is 100 MiB, so an address space limit of 1 GiB
  // leaves 924 MiB.
  return std::min(left_of(address_space, bytes_of_pages(*parse_number(fields[0]))),
                  left_of(data, bytes_of_pages(*parse_number(fields[5]))));
}
