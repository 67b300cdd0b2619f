// The memory check over texts handed to its reader in place of /proc and the
// cgroup mounts, and the tables' estimate against what glibc's malloc takes.
#include "memory/memory.h"

#include "memory/cgroup_memory.h"
#include "memory/printed_size.h"
#include "memory/process_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_files.h"

namespace {

// The first factor is already 64 bits wide, so products such as 1024 * kMiB in the cases below are
// computed without int overflow.
constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
// What v1 shows for no limit with 4 KiB pages, and with 64 KiB pages.
constexpr std::uint64_t kV1Unlimited = 9223372036854771712ULL;
// Both values are 2^63 rounded down by one page: 2^63 - 4096 and 2^63 - 65536. A check that knew
// only the first would take the second for a real limit.
constexpr std::uint64_t kV1Unlimited64K = 9223372036854710272ULL;

// Runs the whole cgroup check, from /proc/self/cgroup through mountinfo to the level files, on the
// given texts alone, so the result does not depend on the machine's own cgroups.
std::uint64_t cgroup_available(const Files& files) {
  return cgroup_memory_available(FakeFiles{files}.reader());
}

// The newline matters: the kernel ends its single-value files with one, and the parsers under test
// are handed the same form.
std::string number(std::uint64_t value) {
  return std::to_string(value) + "\n";
}

// A v1 memory.stat: the level's own figures (which the check must not take)
// beside the hierarchical total_* ones.
std::string stat_v1(std::uint64_t hierarchical_limit, std::uint64_t active_file = 0,
                    std::uint64_t inactive_file = 0, std::uint64_t dirty = 0,
                    std::uint64_t writeback = 0) {
  // The level's own active_file and inactive_file are 1 while the total_* figures come from the
  // arguments, so taking the wrong keys changes the result. The arguments are ordered active,
  // inactive, dirty, writeback, which is not the order of the lines in the text.
  return "cache 0\nrss 0\ndirty 0\nwriteback 0\ninactive_file 1\nactive_file 1\n"
         "hierarchical_memory_limit " +
         std::to_string(hierarchical_limit) + "\nhierarchical_memsw_limit " +
         std::to_string(kV1Unlimited) + "\ntotal_dirty " + std::to_string(dirty) +
         "\ntotal_writeback " + std::to_string(writeback) + "\ntotal_inactive_file " +
         std::to_string(inactive_file) + "\ntotal_active_file " + std::to_string(active_file) +
         "\n";
}

// Every figure defaults to zero, which means nothing can be reclaimed and the room left is simply
// limit less usage. As in stat_v1, the order of the arguments differs from the order of the lines.
std::string stat_v2(std::uint64_t active_file = 0, std::uint64_t inactive_file = 0,
                    std::uint64_t dirty = 0, std::uint64_t writeback = 0,
                    std::uint64_t slab_reclaimable = 0) {
  // slab_unreclaimable is fixed at 7 MiB and sits before slab_reclaimable, so a check that mixed
  // up the two keys would be off by 7 MiB in every case that uses this text.
  return "anon 0\nfile 0\nslab_unreclaimable 7340032\nfile_dirty " + std::to_string(dirty) +
         "\nfile_writeback " + std::to_string(writeback) + "\ninactive_file " +
         std::to_string(inactive_file) + "\nactive_file " + std::to_string(active_file) +
         "\nslab_reclaimable " + std::to_string(slab_reclaimable) + "\n";
}

// Writes the three files of one level, replacing any already there. The directory is joined with a
// slash, so the root directory has to be passed as an empty string to give "/memory.stat" and not
// "//memory.stat".
void add_v1_level(Files* files, const std::string& directory, std::uint64_t limit,
                  std::uint64_t usage, const std::string& stat) {
  (*files)[directory + "/memory.limit_in_bytes"] = number(limit);
  (*files)[directory + "/memory.usage_in_bytes"] = number(usage);
  (*files)[directory + "/memory.stat"] = stat;
}

// The limit is text here, not a number, because a v2 level without a limit holds the word max.
void add_v2_level(Files* files, const std::string& directory, const std::string& max,
                  std::uint64_t current, const std::string& stat) {
  (*files)[directory + "/memory.max"] = max + "\n";
  (*files)[directory + "/memory.current"] = number(current);
  (*files)[directory + "/memory.stat"] = stat;
}

// The mountinfo of a machine like the one this was written on: a v1 memory
// hierarchy beside other v1 controllers and a cgroup2 mount without it.
const std::string kHybridMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The mount's root is / and its mount point /cg, so the cgroup /a of a process is found at /cg/a,
// and the walk upwards ends at /cg.
const std::string kV2Mount = "30 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n";

// A process in /a of a v2 hierarchy mounted at /cg whose only level has
// `max`, `current` and `stat`.
Files one_v2_level(const std::string& max, std::uint64_t current, const std::string& stat) {
  Files files = {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mount}};
  // Only /cg/a gets files. The mount directory /cg has none, so whatever the check reports comes
  // from this single level.
  add_v2_level(&files, "/cg/a", max, current, stat);
  return files;
}

// The same in /a of a v1 memory hierarchy mounted at /cg.
Files one_v1_level(std::uint64_t limit, std::uint64_t usage, const std::string& stat) {
  // The memory controller has to appear both in the process's cgroup line and in the mount's super
  // options, the last field; the v1 lookup joins the two.
  Files files = {{"/proc/self/cgroup", "4:memory:/a\n"},
                 {"/proc/self/mountinfo", "36 32 0:33 / /cg rw - cgroup cgroup rw,memory\n"}};
  add_v1_level(&files, "/cg/a", limit, usage, stat);
  return files;
}

TEST(ReadFile, ReadsAFileWholeHoweverLong) {
  // The process id in the name keeps test processes that run at the same time from writing to each
  // other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("student_rank_read." + std::to_string(getpid()));
  // Three MiB and an odd remainder, so a reader that works in blocks has to loop and then cope
  // with a last, partly filled block.
  std::string text(3 * kMiB + 123, 'x');
  // A newline in the middle catches a reader that stops at the end of a line.
  text[2 * kMiB] = '\n';
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before it is read back.
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(read_file(path.string()), text);
  // Cuts the file to zero bytes. An empty file has to come back as an empty string, distinct from
  // the nullopt of a file that cannot be read.
  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  EXPECT_EQ(read_file(path.string()), "");
  // Has to come before the next expectation, which needs the path to be missing.
  std::filesystem::remove(path);
  EXPECT_EQ(read_file(path.string()), std::nullopt);
  // A directory opens but cannot be read.
  EXPECT_EQ(read_file(std::filesystem::temp_directory_path().string()), std::nullopt);
  // Files under /proc report a size of zero although they have content, so a reader that relied on
  // the size would return nothing here.
  const std::optional<std::string> mountinfo = read_file("/proc/self/mountinfo");
  ASSERT_TRUE(mountinfo.has_value());
  // The final newline shows that the text was read to its end; find_cgroup is expected to reject a
  // cgroup text without one.
  EXPECT_EQ(mountinfo->back(), '\n');
}

TEST(LineReader, GivesEveryLineAcrossItsBufferAndSkipsOnlyTheOverlong) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("student_rank_lines." + std::to_string(getpid()));
  // Lines of every length around the buffer's, so that lines end, and
  // straddle, every place in it; one longer than the buffer, which is
  // dropped whole; the last one without its newline.
  std::vector<std::string> lines;
  std::string text;
  for (std::size_t length = 0; length < 3 * LineReader::kLongest; length += 997) {
    const char letter = "abcdefghijklmnopqrstuvwxyz"[lines.size() % 26];
    lines.push_back(std::string(length % LineReader::kLongest, letter));
  }
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  text += std::string(LineReader::kLongest + 5, 'x') + "\n";
  lines.push_back("last");
  text += "last";
  {
    std::ofstream file(path, std::ios::binary);
    file << text;
  }
  LineReader reader(path.c_str());
  ASSERT_TRUE(reader.opened());
  std::vector<std::string> read;
  for (std::string_view line; reader.next(&line);) {
    read.emplace_back(line);
  }
  EXPECT_TRUE(reader.read_whole());
  std::filesystem::remove(path);
  ASSERT_EQ(read.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(read[i], lines[i]) << "line " << i;
  }
  EXPECT_FALSE(LineReader("/nonexistent/student_rank").opened());
}

// A text that does not match the exact form yields kNoLimit rather than 0, so a malformed meminfo
// leaves the decision to the other bounds instead of refusing everything.
TEST(MeminfoAvailable, ReadsOnlyTheKernelsForm) {
  struct Case {
    const char* name;
    std::string text;
    // In bytes, while the text gives kB: 7 kB is expected as 7168.
    std::uint64_t want;
  };
  // The overflow case sits exactly on the edge: 18014398509481984 is 2^54, and times 1024 it is
  // 2^64, one more than 64 bits can hold. The longer number already overflows while its digits are
  // read. With several MemAvailable lines the smallest wins in either order.
  const std::vector<Case> cases = {
      {"usual", "MemTotal:       24680656 kB\nMemAvailable:   24365728 kB\n", 24365728ULL * 1024},
      {"last line without newline", "MemAvailable: 7 kB", 7 * 1024ULL},
      {"several lines: the least, last", "MemAvailable: 9 kB\nMemAvailable: 4 kB\n", 4 * 1024ULL},
      {"several lines: the least, first", "MemAvailable: 4 kB\nMemAvailable: 9 kB\n", 4 * 1024ULL},
      {"absent", "MemTotal:       24680656 kB\nMemFree:  100 kB\n", kNoLimit},
      {"empty", "", kNoLimit},
      {"other unit", "MemAvailable:   12 MB\n", kNoLimit},
      {"no space", "MemAvailable:12 kB\n", kNoLimit},
      {"sign", "MemAvailable: -12 kB\n", kNoLimit},
      {"junk in the number", "MemAvailable: 1x2 kB\n", kNoLimit},
      {"no number", "MemAvailable:    kB\n", kNoLimit},
      {"beyond 64 bits in bytes", "MemAvailable: 18014398509481984 kB\n", kNoLimit},
      {"beyond 64 bits", "MemAvailable: 99999999999999999999999 kB\n", kNoLimit},
      {"prefix of another key", "XMemAvailable: 5 kB\n", kNoLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meminfo_available(c.text), c.want) << c.name;
  }
}

// find_cgroup works on the two texts alone. It yields the directory of the process's cgroup as
// seen through a mount, and the directory of that mount, which is where a walk up the levels has
// to end.
TEST(FindCgroup, FollowsTheMountThatHoldsTheProcesssCgroup) {
  struct Case {
    const char* name;
    std::string proc_cgroup;
    std::string mountinfo;
    CgroupVersion version;
    CgroupPlace want;
  };
  // Three hierarchies in one text: a named one without memory, v1 memory, and the v2 line starting
  // with 0::. The path contains a space, so it has to be taken to the end of the line and not to
  // the next blank.
  const std::string v1_cgroup = "9:name=systemd:/\n4:memory:/jobs/run 1\n0::/\n";
  // The expected directory is the mount point followed by the cgroup path less the mount's root:
  // /b/c through root /b at /mnt/b gives /mnt/b/c. Roots match by whole path components, so /bc
  // does not hold /b/c and /pod1 does not hold /pod12/app. Mountinfo writes special characters in
  // octal, \040 for a space and \134 for a backslash. Where nothing matches or a line is
  // malformed, both directories are expected to be empty.
  const std::vector<Case> cases = {
      {"v1 among other controllers",
       v1_cgroup,
       kHybridMountinfo,
       CgroupVersion::kV1,
       {"/sys/fs/cgroup/memory/jobs/run 1", "/sys/fs/cgroup/memory"}},
      {"v2 mount of the same machine",
       v1_cgroup,
       kHybridMountinfo,
       CgroupVersion::kV2,
       {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified"}},
      {"v1 controllers sharing a hierarchy",
       "3:cpu,memory:/a\n",
       "30 1 0:3 / /cg/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
       CgroupVersion::kV1,
       {"/cg/cpu,memory/a", "/cg/cpu,memory"}},
      {"v2 with optional fields and an escaped mount point",
       "0::/user.slice/session 2.scope\n",
       "29 1 0:26 / /run/my\\040cgroups\\134x rw,nosuid shared:4 master:1 - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {"/run/my cgroups\\x/user.slice/session 2.scope", "/run/my cgroups\\x"}},
      {"container: the mount's root is the cgroup",
       "0::/docker/abc\n",
       "50 40 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {"/sys/fs/cgroup", "/sys/fs/cgroup"}},
      {"container: a cgroup below the mount's root",
       "0::/docker/abc/worker\n",
       "50 40 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {"/sys/fs/cgroup/worker", "/sys/fs/cgroup"}},
      {"first mount whose root holds the cgroup",
       "0::/b/c\n",
       "50 40 0:26 /a /mnt/a rw - cgroup2 cgroup2 rw\n"
       "51 40 0:26 /bc /mnt/bc rw - cgroup2 cgroup2 rw\n"
       "52 40 0:26 /b /mnt/b rw - cgroup2 cgroup2 rw\n"
       "53 40 0:26 / /mnt/all rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {"/mnt/b/c", "/mnt/b"}},
      {"a mount root that is the start of the cgroup's name, not its ancestor",
       "0::/pod12/app\n",
       "50 40 0:26 /pod1 /mnt/pod1 rw - cgroup2 cgroup2 rw\n"
       "51 40 0:26 /pod12 /mnt/pod12 rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {"/mnt/pod12/app", "/mnt/pod12"}},
      {"root cgroup",
       "0::/\n",
       kHybridMountinfo,
       CgroupVersion::kV2,
       {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified"}},
      {"mount at /",
       "0::/x\n",
       "20 1 0:26 / / rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {"/x", "/"}},
      {"root cgroup of a mount at /",
       "0::/\n",
       "20 1 0:26 / / rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {"/", "/"}},
      {"cgroup outside every mount's root",
       "0::/other\n",
       "50 40 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {}},
      {"no memory hierarchy mounted: nothing assumed",
       v1_cgroup,
       "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n",
       CgroupVersion::kV1,
       {}},
      {"a v1 hierarchy without memory", "3:cpu:/a\n", kHybridMountinfo, CgroupVersion::kV1, {}},
      {"memory listed in the mount options only",
       "4:memory:/a\n",
       "36 32 0:33 / /cg rw,memory - cgroup cgroup rw,cpu\n",
       CgroupVersion::kV1,
       {}},
      {"stray backslash in the mount point",
       "0::/a\n",
       "50 40 0:26 / /cg\\04 rw - cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {}},
      {"no separator field",
       "0::/a\n",
       "50 40 0:26 / /cg rw cgroup2 cgroup2 rw\n",
       CgroupVersion::kV2,
       {}},
      {"too few fields", "0::/a\n", "50 0:26 / /cg - cgroup2 cgroup2 rw\n", CgroupVersion::kV2, {}},
      {"path climbing out", "0::/../../x\n", kHybridMountinfo, CgroupVersion::kV2, {}},
      {"relative path", "0::x\n", kHybridMountinfo, CgroupVersion::kV2, {}},
      {"no newline at the end", "0::/a", kHybridMountinfo, CgroupVersion::kV2, {}},
      {"no memory line", "9:name=systemd:/\n", kHybridMountinfo, CgroupVersion::kV1, {}},
      {"empty files", "", "", CgroupVersion::kV1, {}},
  };
  for (const Case& c : cases) {
    // The same pair of texts can serve both versions, so the version wanted is passed explicitly;
    // the first two cases differ in nothing else.
    const CgroupPlace place = find_cgroup(c.proc_cgroup, c.mountinfo, c.version);
    EXPECT_EQ(place.directory, c.want.directory) << c.name;
    EXPECT_EQ(place.mount_directory, c.want.mount_directory) << c.name;
  }
}

// What is left of a level is its limit less the usage that cannot be reclaimed. File pages count
// as reclaimable except those dirty or under writeback; v2 adds reclaimable slab, for which v1 has
// no figure.
TEST(CgroupMemoryAvailable, CountsThePageCacheThatReclaimGivesBack) {
  struct Case {
    const char* name;
    Files files;
    std::uint64_t want;
  };
  // The v2 cases write the same 512 MiB as text, 536870912.
  const std::uint64_t limit = 512 * kMiB;
  // The first case in MiB: 512 - 500 leaves 12, then 200 + 100 of file pages less 30 + 20 dirty
  // and in writeback, plus 40 of slab, makes 302. Reclaimable memory is bounded on both sides: 20
  // of file pages against 30 dirty count as zero, not as a negative number, and a level using only
  // 10 never offers more than its limit. Incomplete, malformed or overflowing statistics count as
  // no page cache at all, which leaves the bare 12.
  const std::vector<Case> cases = {
      {"v2: file pages, less dirty and writeback, plus reclaimable slab",
       one_v2_level("536870912", 500 * kMiB,
                    stat_v2(200 * kMiB, 100 * kMiB, 30 * kMiB, 20 * kMiB, 40 * kMiB)),
       (512 - 500 + 200 + 100 - 30 - 20 + 40) * kMiB},
      {"v2: active page cache alone", one_v2_level("536870912", 500 * kMiB, stat_v2(470 * kMiB)),
       (512 - 30) * kMiB},
      {"v2: reclaimable slab alone",
       one_v2_level("536870912", 500 * kMiB, stat_v2(0, 0, 0, 0, 400 * kMiB)), 412 * kMiB},
      {"v2: dirty pages beyond the file pages",
       one_v2_level("536870912", 500 * kMiB, stat_v2(10 * kMiB, 10 * kMiB, 30 * kMiB)), 12 * kMiB},
      {"v2: a figure missing: no page cache counted",
       one_v2_level("536870912", 500 * kMiB, "active_file 209715200\ninactive_file 1\n"),
       12 * kMiB},
      {"v2: one bad line spoils the statistics",
       one_v2_level("536870912", 500 * kMiB, stat_v2(200 * kMiB) + "bad line\n"), 12 * kMiB},
      {"v2: never above the limit",
       one_v2_level("536870912", 10 * kMiB, stat_v2(100 * kMiB, 100 * kMiB)), limit},
      {"v2: usage above the limit", one_v2_level("536870912", 600 * kMiB, stat_v2()), 0},
      {"v2: figures that overflow when summed",
       one_v2_level("536870912", 500 * kMiB, stat_v2(UINT64_MAX, UINT64_MAX)), 12 * kMiB},
      {"v1: hierarchical total_* figures, not the level's own",
       one_v1_level(limit, 500 * kMiB,
                    stat_v1(limit, 200 * kMiB, 100 * kMiB, 30 * kMiB, 20 * kMiB)),
       (512 - 500 + 250) * kMiB},
      {"v1: no slab figure", one_v1_level(limit, 500 * kMiB, stat_v1(limit)), 12 * kMiB},
      {"v1: tighter limit on an ancestor",
       one_v1_level(kV1Unlimited, 100 * kMiB, stat_v1(256 * kMiB, 0, 6 * kMiB)), 162 * kMiB},
  };
  for (const Case& c : cases) {
    // In the last v1 case the level itself is unlimited and only its statistics name the
    // ancestor's limit: 256 MiB less the 100 - 6 MiB in use gives 162.
    EXPECT_EQ(cgroup_available(c.files), c.want) << c.name;
  }
}

TEST(CgroupMemoryAvailable, KeepsBackPartOfTheV2PageCacheAsTheKernelDoes) {
  // 300 MiB of clean page cache beside 200 MiB of the rest, in 512 MiB: the
  // kernel keeps back the least of half of it and the low watermark, in v2;
  // v1 gives all of it back in time.
  struct Case {
    const char* name;
    Files files;
    std::uint64_t low_watermark;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"v2, a low watermark below half the cache",
       one_v2_level("536870912", 500 * kMiB, stat_v2(200 * kMiB, 100 * kMiB)), 80 * kMiB,
       (512 - 500 + 300 - 80) * kMiB},
      {"v2, a low watermark above half the cache",
       one_v2_level("536870912", 500 * kMiB, stat_v2(200 * kMiB, 100 * kMiB)), 400 * kMiB,
       (512 - 500 + 150) * kMiB},
      {"v2, dirty pages are held anyway, and the keep-back is of the clean rest",
       one_v2_level("536870912", 500 * kMiB, stat_v2(200 * kMiB, 100 * kMiB, 100 * kMiB)),
       400 * kMiB, (512 - 500 + 100) * kMiB},
      {"v1, no keep-back",
       one_v1_level(512 * kMiB, 500 * kMiB, stat_v1(512 * kMiB, 200 * kMiB, 100 * kMiB)), 80 * kMiB,
       (512 - 500 + 300) * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_memory_available(FakeFiles{c.files}.reader(), c.low_watermark), c.want)
        << c.name;
  }
  // Through the whole check: the low watermark is every zone's "low" of
  // /proc/zoneinfo, in pages, read only where it counts; unknown, half the
  // cache is kept back.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  FakeFiles fake{one_v2_level("536870912", 500 * kMiB, stat_v2(200 * kMiB, 100 * kMiB))};
  fake.files["/proc/meminfo"] = "MemAvailable: 8388608 kB\n";
  const std::uint64_t pages = 10 * kMiB / page;
  fake.files["/proc/zoneinfo"] =
      "Node 0, zone   Normal\n  pages free     1\n        min      1\n"
      "        low      " +
      std::to_string(pages) + "\n        high     9\nNode 0, zone  Movable\n        low      " +
      std::to_string(pages) + "\n";
  EXPECT_EQ(memory_available(fake.reader()),
            std::min(machine_memory(), (512 - 500 + 300 - 20) * kMiB));
  fake.files.erase("/proc/zoneinfo");
  EXPECT_EQ(memory_available(fake.reader()), std::min(machine_memory(), (512 - 500 + 150) * kMiB));
  FakeFiles without_cache{one_v2_level("536870912", 500 * kMiB, stat_v2())};
  memory_available(without_cache.reader());
  EXPECT_EQ(without_cache.reads->count("/proc/zoneinfo"), 0U);
}

// The two versions must not share one rule for "no limit". The huge page-rounded number means none
// in v1 but is an ordinary limit in v2, and the word max means none in v2 but is no valid v1
// value.
TEST(CgroupMemoryAvailable, ReadsEachVersionsNoLimitAsItsKernelWritesIt) {
  struct Case {
    const char* name;
    Files files;
    std::uint64_t want;
  };
  // For v1 the usage of 20164608 bytes has to vanish from the result: subtracting it from the huge
  // number would report a large but finite room instead of kNoLimit. The v2 case with v1's key in
  // memory.stat shows that hierarchical_memory_limit is ignored there.
  const std::vector<Case> cases = {
      {"v2: max", one_v2_level("max", 100 * kMiB, stat_v2()), kNoLimit},
      {"v2: any number is a limit", one_v2_level(std::to_string(kV1Unlimited), 1, stat_v2()),
       kV1Unlimited - 1},
      {"v2: a limit above any machine", one_v2_level("1125899906842624", kMiB, stat_v2()),
       1125899906842624ULL - kMiB},
      {"v2: max with v1's statistics",
       one_v2_level("max", 0, "hierarchical_memory_limit 1048576\n"), kNoLimit},
      {"v1: the largest page count, 4 KiB pages",
       one_v1_level(kV1Unlimited, 20164608, stat_v1(kV1Unlimited)), kNoLimit},
      {"v1: the largest page count, 64 KiB pages",
       one_v1_level(kV1Unlimited64K, 20164608, stat_v1(kV1Unlimited64K)), kNoLimit},
      {"v1: max is no v1 value",
       [] {
         // The limit of 0 is a placeholder that the next line overwrites. Were the override to
         // miss its path, the limit of 0 would leave no room and the case would fail.
         Files files = one_v1_level(0, 0, stat_v1(kV1Unlimited));
         files["/cg/a/memory.limit_in_bytes"] = "max\n";
         return files;
       }(),
       kNoLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_available(c.files), c.want) << c.name;
  }
}

// Past memory.high the kernel throttles instead of killing, and slows a run
// many times over: it is a level's limit as memory.max is, the lesser
// counting, on its own too.
TEST(CgroupMemoryAvailable, CountsMemoryHighAsALimit) {
  const auto with_high = [](const std::string& max, const std::string& high) {
    Files files = one_v2_level(max, 10 * kMiB, stat_v2());
    files["/cg/a/memory.high"] = high + "\n";
    return files;
  };
  struct Case {
    const char* name;
    Files files;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"below memory.max", with_high(std::to_string(64 * kMiB), std::to_string(24 * kMiB)),
       14 * kMiB},
      {"max, under a memory.max", with_high(std::to_string(64 * kMiB), "max"), 54 * kMiB},
      {"above memory.max", with_high(std::to_string(64 * kMiB), std::to_string(96 * kMiB)),
       54 * kMiB},
      {"alone", with_high("max", std::to_string(24 * kMiB)), 14 * kMiB},
      {"not of the kernel's form", with_high("max", "24M"), kNoLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_available(c.files), c.want) << c.name;
  }
}

// khugepaged charges a new huge page to the run's cgroup before it frees the
// small pages that it collapses: where huge pages are always on, one huge
// page of a limited cgroup is not the run's.
TEST(CgroupMemoryAvailable, KeepsAHugePageForKhugepagedWhereHugePagesAreAlwaysOn) {
  const auto with_huge_pages = [](const std::string& max, const char* enabled, const char* size) {
    Files files = one_v2_level(max, 10 * kMiB, stat_v2());
    files["/sys/kernel/mm/transparent_hugepage/enabled"] = enabled;
    if (size != nullptr) {
      files["/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"] = size;
    }
    return files;
  };
  const std::string limit = std::to_string(64 * kMiB);
  struct Case {
    const char* name;
    Files files;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"always", with_huge_pages(limit, "[always] madvise never\n", "2097152\n"), 52 * kMiB},
      {"always, 512 MiB huge pages",
       with_huge_pages(limit, "[always] madvise never\n", "536870912\n"), 0},
      {"always, no size given", with_huge_pages(limit, "[always] madvise never\n", nullptr),
       52 * kMiB},
      {"madvise", with_huge_pages(limit, "always [madvise] never\n", "2097152\n"), 54 * kMiB},
      {"never", with_huge_pages(limit, "always madvise [never]\n", "2097152\n"), 54 * kMiB},
      {"no limit", with_huge_pages("max", "[always] madvise never\n", "2097152\n"), kNoLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_available(c.files), c.want) << c.name;
  }
}

// Each block builds one tree of levels. The result has to be the smallest room over all levels
// from the process's cgroup up to the mount, since a limit on an ancestor binds everything below
// it, and over both versions where both are mounted.
TEST(CgroupMemoryAvailable, TakesTheTightestLevelOfBothVersions) {
  struct Case {
    const char* name;
    Files files;
    std::uint64_t want;
  };
  const std::string v1_top = "/sys/fs/cgroup/memory";
  std::vector<Case> cases;
  {
    // The process is in the root of the v2 hierarchy, for which no files are given, so only the v1
    // levels can decide.
    Files f = {{"/proc/self/cgroup", "4:memory:/jobs/run\n0::/\n"},
               {"/proc/self/mountinfo", kHybridMountinfo}};
    add_v1_level(&f, v1_top, kV1Unlimited, 900 * kMiB, stat_v1(kV1Unlimited));
    // use_hierarchy: the parent's usage holds the child's and a sibling's.
    add_v1_level(&f, v1_top + "/jobs", 512 * kMiB, 300 * kMiB, stat_v1(512 * kMiB));
    // Stopping at this level would be wrong: its hierarchical limit of 512 MiB less its own 100
    // MiB of usage gives 412, while the parent, which also counts a sibling's memory, has only 512
    // - 300 = 212 left.
    add_v1_level(&f, v1_top + "/jobs/run", kV1Unlimited, 100 * kMiB, stat_v1(512 * kMiB));
    cases.push_back({"v1: tightest limit on an ancestor", f, 212 * kMiB});
  }
  {
    Files f = {{"/proc/self/cgroup", "0::/a/b/c\n"}, {"/proc/self/mountinfo", kV2Mount}};
    // The limit is 1024 MiB and 100 of the 700 MiB in use can be reclaimed, so 424 MiB are left.
    add_v2_level(&f, "/cg/a", "1073741824", 700 * kMiB, stat_v2(0, 100 * kMiB));
    add_v2_level(&f, "/cg/a/b", "max", 400 * kMiB, stat_v2());
    // This level alone would leave 2048 - 300 = 1748 MiB, and the one above it is max, so the walk
    // has to pass both to find the 424 MiB of /cg/a.
    add_v2_level(&f, "/cg/a/b/c", "2147483648", 300 * kMiB, stat_v2());
    cases.push_back({"v2: tightest limit on an ancestor, max below it", f, (1024 - 600) * kMiB});
  }
  // The process's own level tighter than every ancestor, in each version.
  {
    Files f = {{"/proc/self/cgroup", "4:memory:/jobs/run\n0::/\n"},
               {"/proc/self/mountinfo", kHybridMountinfo}};
    add_v1_level(&f, v1_top, kV1Unlimited, 900 * kMiB, stat_v1(kV1Unlimited));
    add_v1_level(&f, v1_top + "/jobs", 512 * kMiB, 300 * kMiB, stat_v1(512 * kMiB));
    // 256 - 100 = 156 MiB, below the 212 MiB that the parent leaves.
    add_v1_level(&f, v1_top + "/jobs/run", 256 * kMiB, 100 * kMiB, stat_v1(256 * kMiB));
    cases.push_back({"v1: tightest limit on the process's own level", f, 156 * kMiB});
  }
  {
    Files f = {{"/proc/self/cgroup", "0::/a/b/c\n"}, {"/proc/self/mountinfo", kV2Mount}};
    add_v2_level(&f, "/cg/a", "1073741824", 200 * kMiB, stat_v2());
    add_v2_level(&f, "/cg/a/b", "838860800", 100 * kMiB, stat_v2());
    // In MiB the levels leave 1024 - 200 = 824, 800 - 100 = 700 and 300 - 100 = 200, from the top
    // down.
    add_v2_level(&f, "/cg/a/b/c", "314572800", 100 * kMiB, stat_v2());
    cases.push_back({"v2: tightest limit on the process's own level", f, 200 * kMiB});
  }
  {
    Files f = {{"/proc/self/cgroup", "0::/pod/app\n"},
               {"/proc/self/mountinfo", "50 40 0:26 /pod /cg rw - cgroup2 cgroup2 rw\n"}};
    // An empty directory puts these files at /memory.max and so on, one step above the mount at
    // /cg. Their limit of 1 byte would show in the result if the walk went past the mount.
    add_v2_level(&f, "", "1", 0, stat_v2());
    add_v2_level(&f, "/cg", "1048576000", 0, stat_v2());
    add_v2_level(&f, "/cg/app", "max", 0, stat_v2());
    cases.push_back({"v2: the levels above the mount are not read", f, 1048576000});
  }
  {
    Files f = {{"/proc/self/cgroup", "4:memory:/x\n0::/y\n"},
               {"/proc/self/mountinfo", kHybridMountinfo}};
    // 800 MiB are left on the v1 side against 600 MiB (629145600 bytes) on the v2 side.
    add_v1_level(&f, v1_top + "/x", 800 * kMiB, 0, stat_v1(800 * kMiB));
    add_v2_level(&f, "/sys/fs/cgroup/unified/y", "629145600", 0, stat_v2());
    cases.push_back({"both versions: the tighter", f, 600 * kMiB});
  }
  {
    Files f = {{"/proc/self/cgroup", "4:memory:/a/b\n"},
               {"/proc/self/mountinfo", kHybridMountinfo}};
    add_v1_level(&f, v1_top, kV1Unlimited, 900 * kMiB, stat_v1(kV1Unlimited));
    add_v1_level(&f, v1_top + "/a", 300 * kMiB, 100 * kMiB, stat_v1(300 * kMiB));
    // The process's own level has a limit file that is no number and neither usage nor statistics.
    // The walk has to go on to the parent, where 300 - 100 = 200 MiB are left.
    f[v1_top + "/a/b/memory.limit_in_bytes"] = "junk\n";
    cases.push_back({"v1: a level that tells nothing does not end the walk", f, 200 * kMiB});
  }
  {
    // The v2 root has a usage file but no memory.max, and the v1 root shows the unlimited value.
    // Usage without a limit must not turn into a bound.
    Files f = {{"/proc/self/cgroup", "4:memory:/\n0::/\n"},
               {"/proc/self/mountinfo", kHybridMountinfo},
               {"/sys/fs/cgroup/unified/memory.current", "189190144\n"}};
    add_v1_level(&f, v1_top, kV1Unlimited, 189190144, stat_v1(kV1Unlimited));
    cases.push_back({"process in the root cgroup, where no limit can be set", f, kNoLimit});
  }
  {
    Files f = {{"/proc/self/cgroup", "0::/\n"},
               {"/proc/self/mountinfo", "30 1 0:26 / / rw - cgroup2 cgroup2 rw\n"}};
    // For a mount at / the level's directory has to shrink to an empty string before the file name
    // is appended, so that /memory.max is looked up. 700 - 100 = 600 MiB are left.
    add_v2_level(&f, "", "734003200", 100 * kMiB, stat_v2());
    cases.push_back({"v2: root of a mount at /", f, 600 * kMiB});
  }
  {
    Files f = {{"/proc/self/cgroup", "5:cpu:/c\n4:memory:/m\n"},
               {"/proc/self/mountinfo",
                "33 32 0:30 / /cg/cpu rw - cgroup cgroup rw,cpu\n"
                "36 32 0:33 / /cg/mem\\040ory rw - cgroup cgroup rw,memory\n"}};
    // The cpu hierarchy is given memory files with a limit of 1 byte, so picking the wrong mount
    // or the wrong cgroup line would show at once.
    add_v1_level(&f, "/cg/cpu/c", 1, 0, stat_v1(1));
    add_v1_level(&f, "/cg/mem ory/m", 300 * kMiB, 100 * kMiB, stat_v1(300 * kMiB));
    cases.push_back({"escaped mount point, several cgroup mounts", f, 200 * kMiB});
  }
  {
    Files f = {{"/proc/self/cgroup", "0::/a/b/c\n"}, {"/proc/self/mountinfo", kV2Mount}};
    // The only usable level. /cg/a/b has no files, and /cg/a/b/c has a limit of 5000 digits, which
    // is beyond 64 bits and so tells nothing.
    add_v2_level(&f, "/cg/a", "700000000", 0, stat_v2());
    f["/cg/a/b/c/memory.max"] = std::string(5000, '1') + "\n";
    f["/cg/a/b/c/memory.current"] = "0\n";
    cases.push_back({"a level's missing or malformed files tell nothing", f, 700000000});
  }
  {
    // Hundreds of mounts on long paths before the cgroup's, as on a busy
    // node: megabytes of mountinfo.
    std::string mountinfo;
    // Each line is a little over 1000 bytes, so the mount that matters comes after some 2 MB of
    // text. A reader or parser with a fixed buffer would miss it.
    for (int mount = 0; mount < 2000; ++mount) {
      mountinfo += std::to_string(100 + mount) + " 1 0:50 / /var/lib/kubelet/pods/" +
                   std::string(1000, 'p') + std::to_string(mount) + " rw - tmpfs tmpfs rw\n";
    }
    Files f = {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", mountinfo + kV2Mount}};
    add_v2_level(&f, "/cg/a", "536870912", 12 * kMiB, stat_v2());
    cases.push_back({"a mountinfo of megabytes", f, 500 * kMiB});
  }
  // Without mountinfo the mount point is unknown. The limit of 1 byte at /cg/a must not be found
  // by assuming a path, and the result stays kNoLimit.
  cases.push_back(
      {"no mountinfo", {{"/proc/self/cgroup", "0::/a\n"}, {"/cg/a/memory.max", "1\n"}}, kNoLimit});
  // The counterpart: the mount is known but the process's cgroup is not, so the limit at the
  // mount's top must not be taken for the process's.
  cases.push_back({"no cgroup file",
                   {{"/proc/self/mountinfo", kV2Mount}, {"/cg/memory.max", "1\n"}},
                   kNoLimit});
  cases.push_back({"nothing readable", {}, kNoLimit});
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_available(c.files), c.want) << c.name;
  }
}

// A second read could see a different value than the first, so the figures of one answer would no
// longer belong together. Both hierarchies have two levels here, which makes each walk take more
// than one step.
TEST(CgroupMemoryAvailable, ReadsEachFileOnce) {
  const std::string v1_top = "/sys/fs/cgroup/memory";
  // Kept in a named object, not a temporary as in cgroup_available, because the counts of reads
  // are looked at after the check.
  FakeFiles fake{{{"/proc/self/cgroup", "4:memory:/a/b\n0::/x/y\n"},
                  {"/proc/self/mountinfo", kHybridMountinfo}}};
  add_v1_level(&fake.files, v1_top + "/a", 800 * kMiB, 0, stat_v1(800 * kMiB));
  add_v1_level(&fake.files, v1_top + "/a/b", 700 * kMiB, 0, stat_v1(700 * kMiB));
  add_v2_level(&fake.files, "/sys/fs/cgroup/unified/x", "629145600", 0, stat_v2());
  add_v2_level(&fake.files, "/sys/fs/cgroup/unified/x/y", "max", 0, stat_v2());
  // The levels leave 800 and 700 MiB in v1 and 600 MiB at /x in v2; the v2 level of the process
  // itself is max.
  EXPECT_EQ(cgroup_memory_available(fake.reader()), 600 * kMiB);
  for (const auto& [path, reads] : *fake.reads) {
    EXPECT_EQ(reads, 1) << path;
  }
  // The usage and statistics of a v2 level without a limit tell nothing.
  EXPECT_EQ(fake.reads->count("/sys/fs/cgroup/unified/x/y/memory.current"), 0U);
  // count() is used rather than the index operator, which would insert an entry for a path that
  // was never read.
  EXPECT_EQ(fake.reads->count("/sys/fs/cgroup/unified/x/y/memory.stat"), 0U);
}

// A reader as the memory fuzzer's: every level's limit file gives `limit`,
// its usage file `usage` and its memory.stat `stat`, whatever the level.
struct LevelTexts {
  // Handed out both as memory.max and as memory.limit_in_bytes, whichever of the two the check
  // asks for.
  std::string limit;
  std::string usage;
  std::string stat;
};

// memory.stat has the same name in both versions, so a directory reached through a v1 and a v2
// mount would be read twice and interpreted in two ways. Where the two walks share a directory,
// only the hierarchy whose mount is listed first is kept; where they do not meet, both stay.
TEST(CgroupMemoryAvailable, ReadsEachDirectoryAsOneVersionHoweverTheMountsAreListed) {
  const std::string v1_mount = "36 32 0:33 / /cg rw - cgroup cgroup rw,memory\n";
  const std::string v2_mount = "42 32 0:39 / /cg rw - cgroup2 cgroup2 rw\n";
  // The second field is the parent mount: this cgroup2 mount sits on mount 36, the v1 one, at
  // /cg/sub. The next line is the reverse, v1 on top of the cgroup2 mount 42.
  const std::string v2_below = "43 36 0:39 / /cg/sub rw - cgroup2 cgroup2 rw\n";
  const std::string v1_below = "44 42 0:33 / /cg/sub rw - cgroup cgroup rw,memory\n";
  struct Case {
    const char* name;
    std::string proc_cgroup;
    std::string mountinfo;
    LevelTexts texts;
    // The hierarchies expected to be kept, in the order of their mounts in mountinfo rather than
    // that of the lines in /proc/self/cgroup.
    std::vector<CgroupVersion> want_versions;
    std::uint64_t want;
  };
  // 512 - 200 leaves 312 MiB. Nothing can be reclaimed, so any directory read under the version it
  // was kept as gives the same figure.
  const LevelTexts v1_texts{number(512 * kMiB), number(200 * kMiB), stat_v1(kV1Unlimited)};
  const LevelTexts v2_texts{number(512 * kMiB), number(200 * kMiB), stat_v2()};
  // Overlap is judged on the directories walked, not on the mount points. With v1 mounted at
  // /cg/sub over cgroup2 at /cg, a v2 cgroup /sub/a maps to /cg/sub/a, the same directory as the
  // v1 cgroup /a, and v1 is dropped. With the v2 cgroup at /b the walks are /cg/b, /cg and
  // /cg/sub/a, /cg/sub, which share nothing, and both are kept.
  const std::vector<Case> cases = {
      // The fuzzer's finding, its texts as they were: a v1 memory mount and
      // a cgroup2 mount at /sys/fs/cgroup/unified, v1 listed first.
      {"v1 and cgroup2 at one mount point, as the fuzzer found it",
       "9:name=systemd:/\n4:memory:/jobs/run 1\n0::/\n",
       "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
       "33 32 0:30 s //ys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "36 3e - cg / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw,reLatime s/cgroup/memory rw,relatime - cgroup "
       "cgroup rw,memory\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw,reLatime - cgroup2 cgroup2 rw\n",
       {"536870912\n", "209715200\n", "cache 0\nrss 0\nhierarchical_memory_limi152\n"},
       {CgroupVersion::kV1},
       536870912 - 209715200},
      {"v1 and cgroup2 at one mount point, v1 first",
       "4:memory:/a\n0::/a\n",
       v1_mount + v2_mount,
       v1_texts,
       {CgroupVersion::kV1},
       312 * kMiB},
      // v2's statistics read as v1's give no limit above: the walk ends at
      // the first level.
      {"v1 and cgroup2 at one mount point, cgroup2 first",
       "4:memory:/a\n0::/a\n",
       v2_mount + v1_mount,
       v2_texts,
       {CgroupVersion::kV2},
       312 * kMiB},
      {"cgroup2 mounted on a v1 cgroup's directory",
       "4:memory:/sub/a\n0::/a\n",
       v1_mount + v2_below,
       v1_texts,
       {CgroupVersion::kV1},
       312 * kMiB},
      {"v1 mounted on a cgroup2 directory",
       "4:memory:/a\n0::/sub/a\n",
       v2_mount + v1_below,
       v2_texts,
       {CgroupVersion::kV2},
       312 * kMiB},
      {"v1 mounted on a cgroup2 directory off the process's walk",
       "4:memory:/a\n0::/b\n",
       v2_mount + v1_below,
       v2_texts,
       {CgroupVersion::kV2, CgroupVersion::kV1},
       312 * kMiB},
      {"v1 and cgroup2 side by side",
       "4:memory:/a\n0::/a\n",
       v1_mount + "42 32 0:39 / /cg2 rw - cgroup2 cgroup2 rw\n",
       v2_texts,
       {CgroupVersion::kV1, CgroupVersion::kV2},
       312 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CgroupVersion> versions;
    // Checked apart from the amount, since most cases would give 312 MiB even if the wrong
    // hierarchy had been kept.
    for (const MemoryCgroup& cgroup : find_memory_cgroups(c.proc_cgroup, c.mountinfo)) {
      versions.push_back(cgroup.version);
    }
    EXPECT_EQ(versions, c.want_versions);
    // The first list holds whole paths, the second gives texts by file name for every level, so no
    // level's directory has to be spelled out.
    const FakeFiles fake{
        {{"/proc/self/cgroup", c.proc_cgroup}, {"/proc/self/mountinfo", c.mountinfo}},
        {{"/memory.max", c.texts.limit},
         {"/memory.limit_in_bytes", c.texts.limit},
         {"/memory.current", c.texts.usage},
         {"/memory.usage_in_bytes", c.texts.usage},
         {"/memory.stat", c.texts.stat}}};
    EXPECT_EQ(cgroup_memory_available(fake.reader()), c.want);
    // A directory walked under both versions would show up here as a count of 2 for its
    // memory.stat.
    for (const auto& [path, count] : *fake.reads) {
      EXPECT_EQ(count, 1) << path;
    }
  }
}

// Sets a soft resource limit for the life of the object.
class SoftLimit {
 public:
  // The current limits are read first because setrlimit sets both values: the hard limit is passed
  // back unchanged, since an unprivileged process could not raise it again. The value must not
  // exceed the hard limit, or setrlimit fails and ok() is false.
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &saved_);
    const rlimit lowered{value, saved_.rlim_max};
    ok_ = setrlimit(resource_, &lowered) == 0;
  }
  // Restores what this object found. Nested objects are destroyed in reverse order, so an inner
  // one puts back the outer one's value first.
  ~SoftLimit() {
    setrlimit(resource_, &saved_);
  }
  // A copy would restore the limit a second time, at whatever moment it happened to be destroyed.
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  // A constructor cannot use ASSERT_*, so the outcome is kept here and each test has to assert it
  // before relying on the limit.
  bool ok() const {
    return ok_;
  }

 private:
  int resource_;
  rlimit saved_{};
  bool ok_ = false;
};

TEST(ProcessLimitsAvailable, IsEachLimitLessWhatIsMapped) {
  // The figures in statm are in pages, so the expected values are scaled by the page size of the
  // machine running the test.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Far above what any process maps, sanitizer shadows included, so that the
  // test process itself is not hampered.
  const rlim_t high = rlim_t{1} << 62;
  // The first field is the whole address space, 1000 pages, and the sixth is data and stack, 300
  // pages. They are held against RLIMIT_AS and RLIMIT_DATA respectively.
  FakeFiles fake{{{"/proc/self/statm", "1000 200 50 10 0 300 0\n"}}};
  // With neither limit set, the mapped pages are irrelevant. This expects the test process to be
  // started without limits on address space or data.
  EXPECT_EQ(process_limits_available(fake.reader()), kNoLimit);
  {
    const SoftLimit address_space(RLIMIT_AS, high);
    ASSERT_TRUE(address_space.ok());
    EXPECT_EQ(process_limits_available(fake.reader()), high - 1000 * page);
    // The data limit leaves high - 2000 - 300 = high - 2300 pages, less than the high - 1000 pages
    // of the address space, so the smaller of the two has to win.
    const SoftLimit data(RLIMIT_DATA, high - 2000 * page);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(process_limits_available(fake.reader()), high - 2300 * page);
    // A statm with a field too few, without its newline, with junk or empty counts as nothing
    // mapped. The limits still apply in full, so the smaller one, high - 2000 pages, is expected.
    for (const char* statm : {"1000 200 50 10 0 300\n", "1000 200 50 10 0 300 0", "x\n", ""}) {
      fake.files["/proc/self/statm"] = statm;
      EXPECT_EQ(process_limits_available(fake.reader()), high - 2000 * page) << statm;
    }
  }
  // Both SoftLimit objects of the block are gone by now, so the limits are back to what they were.
  EXPECT_EQ(process_limits_available(fake.reader()), kNoLimit);
  // The real process under a real limit: some room, and less than the limit.
  const SoftLimit address_space(RLIMIT_AS, high);
  ASSERT_TRUE(address_space.ok());
  // Here the reader is the real one, so the mapped size is the process's own and only bounds can
  // be checked.
  const std::uint64_t left = process_limits_available(read_file);
  EXPECT_LT(left, high);
  EXPECT_GT(left, 0U);
  EXPECT_LE(memory_available(), left);
}

// Each factor is widened before the multiplication, so the product is taken in 64 bits.
std::uint64_t physical_memory() {
  return static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
         static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(MemoryAvailable, IsNeverAbovePhysicalMemory) {
  // Where no file can be read (a chroot without /proc), or where the files
  // promise more than the machine has, the machine's memory still bounds it.
  const FakeFiles nothing;
  // 2^50 kB is 2^60 bytes, more than the machine running the test has.
  const FakeFiles plenty{{{"/proc/meminfo", "MemAvailable: 1125899906842624 kB\n"}}};
  for (const FakeFiles* fake : {&nothing, &plenty}) {
    // Any resource limit the test was started under also bounds the answer, so it is worked out
    // with the same reader and taken into the expectation.
    const std::uint64_t limits = process_limits_available(fake->reader());
    EXPECT_EQ(memory_available(fake->reader()), std::min(physical_memory(), limits));
  }
  EXPECT_LE(memory_available(), physical_memory());
  EXPECT_GT(memory_available(), 0U);
}

// The cgroup leaves 128 MiB. MemAvailable is first 256 MiB and then 64 MiB, so each source is the
// deciding one once.
TEST(MemoryAvailable, IsTheLeastOfMemAvailableAndTheCgroups) {
  Files files = one_v2_level("134217728", 0, stat_v2());
  files["/proc/meminfo"] = "MemAvailable: 262144 kB\n";
  EXPECT_EQ(memory_available(FakeFiles{files}.reader()), 128 * kMiB);
  files["/proc/meminfo"] = "MemAvailable: 65536 kB\n";
  EXPECT_EQ(memory_available(FakeFiles{files}.reader()), 64 * kMiB);
}

TEST(MemoryAvailable, AnswersNothingWhenTheCheckRunsOutOfMemory) {
  // Out of memory at each read in turn, or a reader that fails otherwise:
  // never an exception out of the check (it would end the program), and
  // tables that would otherwise fit are refused.
  Files files = one_v2_level("1073741824", 0, stat_v2());
  files["/proc/meminfo"] = "MemAvailable: 8388608 kB\n";
  const FakeFiles counted{files};
  const std::uint64_t limits = process_limits_available(counted.reader());
  counted.reads->clear();
  ASSERT_EQ(memory_available(counted.reader()), std::min({physical_memory(), 1024 * kMiB, limits}));
  int reads = 0;
  for (const auto& [path, count] : *counted.reads) {
    reads += count;
  }
  ASSERT_GE(reads, 6);
  ASSERT_TRUE(tables_fit_in_memory(100000, 10, 0, counted.reader()));
  // A reader of `files` that throws at its `failing`-th read.
  const auto failing_at = [&files](int failing, bool out_of_memory) -> FileReader {
    return [inner = FakeFiles{files}.reader(), calls = std::make_shared<int>(0), failing,
            out_of_memory](const std::string& path) -> FileText {
      if (++*calls == failing) {
        if (out_of_memory) {
          throw std::bad_alloc();
        }
        throw std::runtime_error("unreadable");
      }
      return inner(path);
    };
  };
  for (int failing = 1; failing <= reads; ++failing) {
    SCOPED_TRACE("std::bad_alloc at read " + std::to_string(failing));
    EXPECT_EQ(memory_available(failing_at(failing, true)), 0U);
    EXPECT_FALSE(tables_fit_in_memory(100000, 10, 0, failing_at(failing, true)));
  }
  EXPECT_EQ(memory_available(failing_at(1, false)), 0U);
  EXPECT_FALSE(tables_fit_in_memory(100000, 10, 0, failing_at(1, false)));
}

// What glibc's malloc holds for the blocks of both tables, in its heap and
// in mappings of their own, measured by mallinfo2, with one column copy.
std::uint64_t malloc_holds(int students, int grades) {
  // A negative grade count becomes rows of zero bytes. malloc(0) still takes a minimal block, so
  // such rows are not free of cost.
  const std::size_t cells = grades > 0 ? static_cast<std::size_t>(grades) : 0;
  const auto rows = static_cast<std::size_t>(students);
  std::vector<void*> blocks;
  // Exactly the number of blocks taken below: two pointer arrays, two rows per student and the
  // column copy. The vector therefore never grows between the two measurements.
  blocks.reserve(2 * rows + 3);  // outside what is measured
  const struct mallinfo2 before = mallinfo2();
  // The allocations follow the order of the tables: the two arrays of row pointers first, then the
  // rows.
  blocks.push_back(std::calloc(rows, sizeof(int*)));
  blocks.push_back(std::calloc(rows, sizeof(int*)));
  for (std::size_t row = 0; row < 2 * rows; ++row) {
    blocks.push_back(std::malloc(cells * sizeof(int)));
  }
  blocks.push_back(std::malloc(rows * sizeof(int)));
  // Has to be taken before the blocks are freed, as it counts what is in use.
  const struct mallinfo2 after = mallinfo2();
  for (void* block : blocks) {
    std::free(block);
  }
  // uordblks is what is in use in the heap and hblkhd what is in separate mappings; adding them
  // makes the result independent of where malloc put a block.
  return (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
}

// Checks the estimate from both sides against a measurement: too low and the program could be
// killed while filling the tables, too high and tables that fit would be refused.
TEST(TablesMemoryNeeded, CoversWhatMallocTakesForEveryRowSize) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator is not glibc's, whose footprint this measures";
#endif
  // As the program runs: every block from the heap.
  pin_glibc_malloc();
  struct Case {
    // Paired with a list of row sizes: many students where rows are short and the per-block
    // overhead dominates, few where rows are long, so the total stays bounded.
    int students;
    std::vector<int> grades;
  };
  // Blocks are only reserved, never touched: a few hundred MiB of address
  // space at most.
  const std::vector<Case> cases = {
      {100000, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20, 100}},
      {2000, {1000, 4096, 32000, 32760, 32762, 32764, 32766, 32768, 32770, 33791, 36862}},
      {500, {40000, 65536, 100000, 262143, 262144}},
      {4, {1 << 20, (1 << 23) + 1}},
  };
  for (const Case& c : cases) {
    for (int grades : c.grades) {
      const std::uint64_t held = malloc_holds(c.students, grades);
      const std::uint64_t needed = tables_memory_needed(c.students, grades);
      SCOPED_TRACE(std::to_string(c.students) + " x " + std::to_string(grades));
      // The bound that matters most: no row size may cost more than was promised.
      EXPECT_GE(needed, held);
      // Not so far above that tables which fit would be refused.
      EXPECT_LE(needed, held + held / 16 + 2 * kMiB);
      // While printing, the page cache of the output beside the tables and
      // the column copy, which the heap keeps.
      const std::uint64_t output_cache = 5 * kMiB;
      EXPECT_GE(tables_memory_needed(c.students, grades, output_cache), held + output_cache);
    }
  }
  // Without students there are no tables, and the next line shows that an output cache is not
  // charged then either.
  EXPECT_EQ(tables_memory_needed(0, 10), 0U);
  EXPECT_EQ(tables_memory_needed(-5, 10, 5 * kMiB), 0U);
  // The cells alone would take about 2^65 bytes, so the result has to stop at the largest value
  // instead of wrapping to a small one.
  EXPECT_EQ(tables_memory_needed(INT32_MAX, INT32_MAX), UINT64_MAX);
  // Blocks just under 2^64 bytes in all, whose page tables and reserve come
  // near it too: the sum never wraps round to a figure that would fit.
  EXPECT_GE(tables_memory_needed(2147483627, 1071648758), std::uint64_t{1} << 63);
  // The cells come to 2^64 bytes less about 24 GiB, and the two arrays of row pointers add 32 GiB,
  // so the overflow happens only when the parts are summed.
  EXPECT_EQ(tables_memory_needed(2147483647, 1073741823), UINT64_MAX);
}

// The kernel maps each 4 KiB page of the tables with an 8-byte entry: for
// tables of gigabytes, megabytes that no reserve covers.
TEST(TablesMemoryNeeded, CountsThePageTablesThatMapTheTables) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (const int students : {6000000, 50000000}) {
    // glibc's chunks: 40-byte rows in 48, the pointer arrays and the column
    // copy with their 8-byte headers, rounded up to 16.
    const auto s = static_cast<std::uint64_t>(students);
    const std::uint64_t blocks =
        2 * s * 48 + 2 * ((8 * s + 8 + 15) / 16 * 16) + (4 * s + 8 + 15) / 16 * 16;
    EXPECT_GE(tables_memory_needed(students, 10), blocks + blocks / page * 8) << students;
  }
}

// The column copy is held while the tables are printed, so the printed page
// cache adds to the whole need however small it is beside the copy: the
// write-back's 4.1 MiB beside a 16 MB column copy too.
TEST(TablesMemoryNeeded, CountsTheOutputCacheOnTopOfTheColumnCopy) {
  // The rule must not depend on how the allocator is modelled, so it is held to for both.
  for (const Allocator allocator : {Allocator::kGlibc, Allocator::kOther}) {
    for (const std::uint64_t cache : {std::uint64_t{4096}, kWrittenBackCache, 5 * kMiB}) {
      SCOPED_TRACE(std::to_string(cache) + " bytes of cache");
      // An exact equality: the cache is neither rounded nor set off against another part of the
      // estimate.
      EXPECT_EQ(tables_memory_needed(4000000, 10, cache, allocator),
                tables_memory_needed(4000000, 10, 0, allocator) + cache);
    }
  }
}

// The process's data and stack now, in bytes, by /proc/self/statm.
std::uint64_t data_in_use() {
  // The sixth field, at index 5, is data and stack in pages, the same one the data limit is held
  // against. If the file cannot be read the fields stay zero and so does the result.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t fields[6] = {};
  for (std::uint64_t& field : fields) {
    statm >> field;
  }
  return fields[5] * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(TablesFitInMemory, RefusesWhatTheProcessCannotTake) {
  // Zero or negative students need nothing, however large the grade count is.
  EXPECT_TRUE(tables_fit_in_memory(0, INT_MAX));
  EXPECT_TRUE(tables_fit_in_memory(INT_MIN, INT_MAX));
  EXPECT_TRUE(tables_fit_in_memory(-1, -1));
  // More than any 64-bit machine can address.
  EXPECT_FALSE(tables_fit_in_memory(INT_MAX, INT_MAX));
  EXPECT_FALSE(tables_fit_in_memory(INT_MAX, 1 << 20));
  // A cap on the data segment of 64 MiB beyond what the process holds now:
  // about 1.2 MB of tables fit, about 116 MB do not, whatever the machine.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
  // The cap is relative to what the process holds now, because RLIMIT_DATA counts existing memory
  // too; a fixed figure would depend on what the tests before this one left allocated.
  const rlimit cap{data_in_use() + (64 << 20), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &cap), 0);
  // The answers are stored and the limit put back before anything is checked, so that a failure is
  // not reported, with the memory that takes, under the lowered cap.
  const bool small_fit = tables_fit_in_memory(1000, 10);
  const bool large_fit = tables_fit_in_memory(1000000, 10);
  setrlimit(RLIMIT_DATA, &saved);
  EXPECT_TRUE(small_fit);
  EXPECT_FALSE(large_fit);
}

TEST(TablesFitInMemory, CountsTheOutputsPageCacheUnderACgroupLimit) {
  // 1000 grades: the column copy is a small part of the tables, so the
  // page cache of the printed output has to be counted beside them.
  const int students = 2000;
  const int grades = 1000;
  const std::uint64_t output_cache = 5 * kMiB;
  // Used as the exact limit of a cgroup with no usage, so what is available equals what is needed
  // to the byte.
  const std::uint64_t tables = tables_memory_needed(students, grades);
  Files files = one_v2_level(std::to_string(tables), 0, stat_v2());
  // An exact fit counts as fitting. The two refusals below each change one thing: the output's
  // cache, then a single student more.
  EXPECT_TRUE(tables_fit_in_memory(students, grades, 0, FakeFiles{files}.reader()));
  EXPECT_FALSE(tables_fit_in_memory(students, grades, output_cache, FakeFiles{files}.reader()));
  EXPECT_FALSE(tables_fit_in_memory(students + 1, grades, 0, FakeFiles{files}.reader()));
  // With the limit raised by exactly the cache, the call refused above has to succeed.
  files = one_v2_level(std::to_string(tables_memory_needed(students, grades, output_cache)), 0,
                       stat_v2());
  EXPECT_TRUE(tables_fit_in_memory(students, grades, output_cache, FakeFiles{files}.reader()));
}

}  // namespace

// The one decision of a run from what its output is and what is left: the
// printed bytes whole where they fit (a file in memory with the kernel's
// records for its pages), else the write-back where the output can drop its
// pages and its window fits, else a refusal.
TEST(PlanRunWithin, PrintsWholeWritesBackOrRefuses) {
  constexpr int kStudents = 100000;
  const std::uint64_t tables = tables_memory_needed(kStudents, 10);
  const std::uint64_t printed = printed_bytes(kStudents, 10);
  // A file in memory costs its pages and the kernel's records for them:
  // measured at 9.6 to 10.7 bytes a page, and counted at no more than 16.
  const std::uint64_t pages = (printed + 4095) / 4096;
  const std::uint64_t measured = pages * (4096 + 11);
  const std::uint64_t with_records = pages * (4096 + 16);
  struct Case {
    const char* name;
    int debug_mode;
    OutputKind kind;
    std::uint64_t available;
    bool fits;
    bool write_back;
  };
  const std::vector<Case> cases = {
      {"nothing printed", 0, OutputKind::kPinned, tables, true, false},
      {"tables alone do not fit", 0, OutputKind::kOther, tables - 1, false, false},
      {"printed into a pipe", 1, OutputKind::kPipe, tables, true, false},
      {"a disk's file, whole", 1, OutputKind::kDroppable, tables + printed, true, false},
      {"a disk's file, written back", 1, OutputKind::kDroppable, tables + kWrittenBackCache, true,
       true},
      {"a disk's file, no room for the window", 1, OutputKind::kDroppable,
       tables + kWrittenBackCache - 1, false, false},
      {"a tmpfs file, whole with its records", 1, OutputKind::kPinned, tables + with_records, true,
       false},
      {"a tmpfs file, never written back", 1, OutputKind::kPinned, tables + measured - 1, false,
       false},
      {"an overlay's file, as tmpfs", 1, OutputKind::kOverlay, tables + measured - 1, false, false},
      {"a closed output", 1, OutputKind::kClosed, tables, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunPlan plan =
        plan_run_within(kStudents, 10, c.debug_mode, c.kind, c.available, Allocator::kGlibc);
    EXPECT_EQ(plan.fits, c.fits);
    EXPECT_EQ(plan.write_back, c.write_back);
  }
  const RunPlan none = plan_run_within(0, 10, 1, OutputKind::kPinned, 0, Allocator::kGlibc);
  EXPECT_TRUE(none.fits);
  EXPECT_FALSE(none.write_back);
}
