// What the machine and the process's own resource limits leave: the
// machine's physical memory, the kernel's estimate of what it could give now
// (MemAvailable) and the low watermark that it keeps back, and RLIMIT_AS and RLIMIT_DATA less what
// the process holds. All figures are in bytes; kNoLimit where a source tells nothing.
#ifndef STUDENT_RANK_MEMORY_PROCESS_MEMORY_H
#define STUDENT_RANK_MEMORY_PROCESS_MEMORY_H

#include <cstdint>
#include <string_view>

#include "memory/kernel_files.h"

// The machine's physical memory; kNoLimit when the system does not say.
std::uint64_t machine_memory();

// MemAvailable of a /proc/meminfo text, in bytes; the smallest if several
// lines give it; kNoLimit when no line gives it in the kernel's form.
std::uint64_t meminfo_available(std::string_view meminfo);

// The machine's low watermark, the sum of every zone's "low" of a
// /proc/zoneinfo text, in bytes; kNoLimit when no line gives it.
std::uint64_t zoneinfo_low_watermark(std::string_view zoneinfo);

// RLIMIT_AS less the address space that the process maps now, and
// RLIMIT_DATA less its data and stack, by /proc/self/statm; the smaller.
// A limit alone when statm tells nothing; kNoLimit without a limit.
std::uint64_t process_limits_available(const FileReader& read);

#endif  // STUDENT_RANK_MEMORY_PROCESS_MEMORY_H
