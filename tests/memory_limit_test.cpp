// The memory check over fixture trees that stand in for /proc and the cgroup
// mounts, and the tables' estimate against what glibc's malloc takes.
#include "memory_limit.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
// This is 2^63 - 4096, the largest signed 64-bit value rounded down to a 4 KiB page.
constexpr std::uint64_t kV1None = 9223372036854771712ULL;  // what v1 shows for no limit

// A directory tree of small files, removed with the fixture.
class Tree {
 public:
  Tree() {
    // mkdtemp replaces the six X in place, so it needs a writable string. An empty root marks
    // failure; the cgroup cases assert against it, since every path would then name the real file
    // system.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "student_rank_tree.XXXXXX").string();
    root_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~Tree() {
    // The overload with an error code is used because a destructor must not throw; a directory
    // left behind does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& root() const {
    return root_;
  }
  // Plain concatenation: `relative` starts with a slash, or is empty for the root itself.
  std::string path(const std::string& relative) const {
    return root_ + relative;
  }
  // Makes the missing parent directories first. An existing file is truncated, so a test can write
  // the same path again to change its content.
  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::ofstream(path(relative), std::ios::binary) << content;
  }
  // A directory where a file is expected: no read of it succeeds, even as
  // root (who reads files whatever their mode).
  void block(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
  }

 private:
  std::string root_;
};

// The v1 form of memory.stat. hierarchical_memory_limit carries the tightest limit among the
// cgroup and its ancestors, so it can be lower than the cgroup's own limit file. The memsw line,
// always at "no limit", is there to be passed over.
std::string stat_v1(std::uint64_t hierarchical_limit, std::uint64_t inactive_file) {
  return "cache 0\nrss 0\nhierarchical_memory_limit " + std::to_string(hierarchical_limit) +
         "\nhierarchical_memsw_limit " + std::to_string(kV1None) + "\ntotal_inactive_file " +
         std::to_string(inactive_file) + "\n";
}

// The v2 form, which has no hierarchical limit: an ancestor's limit shows only in the ancestor's
// own directory.
std::string stat_v2(std::uint64_t inactive_file) {
  return "anon 0\nfile 0\ninactive_file " + std::to_string(inactive_file) + "\nactive_file 0\n";
}

// Writes the three files of one v1 cgroup. `limit` and `hierarchical` are separate so that a level
// can have no limit of its own and still report an ancestor's.
void write_v1_level(const Tree& tree, const std::string& directory, std::uint64_t limit,
                    std::uint64_t usage, std::uint64_t hierarchical, std::uint64_t inactive) {
  tree.write(directory + "/memory.limit_in_bytes", std::to_string(limit) + "\n");
  tree.write(directory + "/memory.usage_in_bytes", std::to_string(usage) + "\n");
  tree.write(directory + "/memory.stat", stat_v1(hierarchical, inactive));
}

// The v2 counterpart. `max` is text because the file may hold the word "max", and because some
// cases need malformed content.
void write_v2_level(const Tree& tree, const std::string& directory, const std::string& max,
                    std::uint64_t current, std::uint64_t inactive) {
  tree.write(directory + "/memory.max", max + "\n");
  tree.write(directory + "/memory.current", std::to_string(current) + "\n");
  tree.write(directory + "/memory.stat", stat_v2(inactive));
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

// A line counts only in the exact form of key, colon, spaces, digits and " kB"; anything else
// gives kNoLimit, as if the line were absent.
TEST(MeminfoAvailable, ReadsOnlyTheKernelsForm) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t want;
  };
  // 18014398509481984 is 2^54: it fits in 64 bits as a number, but times 1024 it is 2^64, one more
  // than they hold. Without a check the product would wrap to 0 and every run would be refused.
  const std::vector<Case> cases = {
      {"usual", "MemTotal:       24680656 kB\nMemAvailable:   24365728 kB\n", 24365728ULL * 1024},
      {"last line without newline", "MemAvailable: 7 kB", 7 * 1024ULL},
      {"several lines: the least", "MemAvailable: 9 kB\nMemAvailable: 4 kB\n", 4 * 1024ULL},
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

// The place is found in two steps: the process's cgroup path comes from /proc/self/cgroup, then
// the mount whose root is that path or an ancestor of it turns it into a directory. When either
// step fails, both fields are expected empty.
TEST(FindCgroup, FollowsTheMountThatHoldsTheProcesssCgroup) {
  struct Case {
    const char* name;
    std::string proc_cgroup;
    std::string mountinfo;
    CgroupVersion version;
    CgroupPlace want;
  };
  // The space in "run 1" belongs to the path, which runs to the end of its line.
  const std::string v1_cgroup = "9:name=systemd:/\n4:memory:/jobs/run 1\n0::/\n";
  // For /b/c with mounts rooted at /a, /bc, /b and /, the root /bc is no ancestor although its
  // text looks similar. /b is the first that is; taking it off leaves /c, hence /mnt/b/c. In mount
  // points, \040 is an octal escape for a space and \134 for a backslash. A cgroup at / must add
  // no trailing slash, and a mount at / must give no double one.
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
    const CgroupPlace place = find_cgroup(c.proc_cgroup, c.mountinfo, c.version, "");
    EXPECT_EQ(place.directory, c.want.directory) << c.name;
    EXPECT_EQ(place.mount_directory, c.want.mount_directory) << c.name;
  }
  // The last argument is put before both resulting paths, which lets the other tests point the
  // lookup at a fixture tree.
  const CgroupPlace below_fixture =
      find_cgroup(v1_cgroup, kHybridMountinfo, CgroupVersion::kV1, "/tmp/fixture");
  EXPECT_EQ(below_fixture.directory, "/tmp/fixture/sys/fs/cgroup/memory/jobs/run 1");
  EXPECT_EQ(below_fixture.mount_directory, "/tmp/fixture/sys/fs/cgroup/memory");
}

// One level offers its limit, minus usage, plus the inactive file cache the kernel can reclaim.
// The result stays between 0 and the limit, and an unreadable limit gives kNoLimit.
TEST(CgroupLevelAvailable, IsTheLimitLessWhatIsHeldAndNeverAboveALimit) {
  struct Case {
    const char* name;
    CgroupVersion version;
    std::string limit;
    std::string usage;
    std::string stat;
    std::uint64_t want;
  };
  const CgroupVersion v1 = CgroupVersion::kV1;
  const CgroupVersion v2 = CgroupVersion::kV2;
  const std::string v2_stat = stat_v2(50 * kMiB);
  // With 512 MiB allowed, 200 used and 50 of cache, 362 MiB are left; without a readable stat,
  // 312. With 10 bytes used and 50 MiB of cache the sum would pass the limit, so it stops at 512
  // MiB. For v1 the lower of the two limits counts: 256 MiB from the stat less 100 used is 156.
  // The v1 "max" case still answers kV1None because its stat remains readable.
  const std::vector<Case> cases = {
      {"v2: page cache counts as available", v2, "536870912\n", "209715200\n", v2_stat,
       (512 - 200 + 50) * kMiB},
      {"v2: max", v2, "max\n", "209715200\n", v2_stat, kNoLimit},
      {"v2: usage above the limit", v2, "536870912\n", "1073741824\n", stat_v2(0), 0},
      {"v2: cache above the usage", v2, "536870912\n", "10\n", v2_stat, 512 * kMiB},
      {"v2: a limit above any machine", v2, "1125899906842624\n", "1048576\n", stat_v2(0),
       1125899906842624ULL - kMiB},
      {"v2: usage unknown", v2, "536870912\n", "", v2_stat, 512 * kMiB},
      {"v2: stat unknown: no cache counted", v2, "536870912\n", "209715200\n", "", 312 * kMiB},
      {"v2: one bad stat line spoils the stat", v2, "536870912\n", "209715200\n",
       v2_stat + "bad line\n", 312 * kMiB},
      {"v2: limit with junk", v2, "536870912x\n", "0\n", v2_stat, kNoLimit},
      {"v2: limit without newline", v2, "536870912", "0\n", v2_stat, kNoLimit},
      {"v2: negative limit", v2, "-1\n", "0\n", v2_stat, kNoLimit},
      {"v2: limit beyond 64 bits", v2, "18446744073709551616\n", "0\n", v2_stat, kNoLimit},
      {"v2: two values", v2, "1\n2\n", "0\n", v2_stat, kNoLimit},
      {"v2: max, but v1's name", v2, "max\n", "0\n", "hierarchical_memory_limit 1\n", kNoLimit},
      {"v1: no limit", v1, std::to_string(kV1None) + "\n", "20164608\n", stat_v1(kV1None, 0),
       kV1None - 20164608},
      {"v1: limit here", v1, "536870912\n", "104857600\n", stat_v1(536870912, kMiB),
       (512 - 100 + 1) * kMiB},
      {"v1: tighter limit on an ancestor", v1, std::to_string(kV1None) + "\n", "104857600\n",
       stat_v1(268435456, 0), 156 * kMiB},
      {"v1: max is no v1 value", v1, "max\n", "0\n", stat_v1(kV1None, 0), kV1None},
      {"v1: usage above the limit", v1, "536870912\n", "600000000\n", stat_v1(kV1None, 0), 0},
      {"v1: nothing readable", v1, "", "", "", kNoLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_level_available(c.version, c.limit, c.usage, c.stat), c.want) << c.name;
  }
}

// Runs the whole path over fixture trees: find the cgroup of each version, walk from it up to the
// mount directory, and take the smallest figure of any level.
TEST(CgroupMemoryAvailable, TakesTheTightestLevelOfBothVersions) {
  struct Case {
    // Also names the case in a failure message, as all cases share one loop.
    const char* name;
    // Writes the files of the fixture tree below its root.
    void (*build)(const Tree& tree);
    // Many cases plant a limit of 1 byte where nothing should be read, so that reading it by
    // mistake changes this result visibly.
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"v1: tightest limit on an ancestor",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "4:memory:/jobs/run\n0::/\n");
         tree.write("/proc/self/mountinfo", kHybridMountinfo);
         const std::string top = "/sys/fs/cgroup/memory";
         write_v1_level(tree, top, kV1None, 900 * kMiB, kV1None, 0);
         // use_hierarchy: the parent's usage holds the child's and a sibling's.
         write_v1_level(tree, top + "/jobs", 512 * kMiB, 300 * kMiB, 512 * kMiB, 0);
         // This level sees the inherited 512 MiB less its own 100, so 412. The parent has 512 -
         // 300 = 212 left, which is what really remains, so stopping at the process's own cgroup
         // would promise too much.
         write_v1_level(tree, top + "/jobs/run", kV1None, 100 * kMiB, 512 * kMiB, 0);
       },
       212 * kMiB},
      {"v2: tightest limit on an ancestor, max below it",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "0::/a/b/c\n");
         tree.write("/proc/self/mountinfo", "30 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n");
         write_v2_level(tree, "/cg/a", "1073741824", 700 * kMiB, 100 * kMiB);
         write_v2_level(tree, "/cg/a/b", "max", 400 * kMiB, 0);
         // The process's own level would allow 2048 - 300 = 1748 MiB and the "max" level sets no
         // bound, so the 424 MiB of /cg/a decide.
         write_v2_level(tree, "/cg/a/b/c", "2147483648", 300 * kMiB, 0);
       },
       (1024 - 700 + 100) * kMiB},
      {"v2: the levels above the mount are not read",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "0::/pod/app\n");
         tree.write("/proc/self/mountinfo", "50 40 0:26 /pod /cg rw - cgroup2 cgroup2 rw\n");
         // Bait above the mount directory /cg: a walk that went past it would find this 1-byte
         // limit.
         write_v2_level(tree, "", "1", 0, 0);
         write_v2_level(tree, "/cg", "1048576000", 0, 0);
         write_v2_level(tree, "/cg/app", "max", 0, 0);
       },
       1048576000},
      {"both versions: the tighter",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "4:memory:/x\n0::/y\n");
         tree.write("/proc/self/mountinfo", kHybridMountinfo);
         write_v1_level(tree, "/sys/fs/cgroup/memory/x", 800 * kMiB, 0, 800 * kMiB, 0);
         // 629145600 bytes are 600 MiB, below the 800 of v1, so neither version may hide the
         // other.
         write_v2_level(tree, "/sys/fs/cgroup/unified/y", "629145600", 0, 0);
       },
       600 * kMiB},
      {"v1: a level that tells nothing does not end the walk",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "4:memory:/a/b\n");
         tree.write("/proc/self/mountinfo", kHybridMountinfo);
         const std::string top = "/sys/fs/cgroup/memory";
         write_v1_level(tree, top, kV1None, 900 * kMiB, kV1None, 0);
         write_v1_level(tree, top + "/a", 300 * kMiB, 100 * kMiB, 300 * kMiB, 0);
         // Neither the stat nor the limit of the lowest level can be used, yet the walk has to go
         // on to /a, where 300 - 100 = 200 MiB are left.
         tree.block(top + "/a/b/memory.stat");
         tree.write(top + "/a/b/memory.limit_in_bytes", "junk\n");
       },
       200 * kMiB},
      {"process in the root cgroup, where no limit can be set",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "4:memory:/\n0::/\n");
         tree.write("/proc/self/mountinfo", kHybridMountinfo);
         // The root's limit file shows kV1None; less the usage that would be a huge but finite
         // figure, while kNoLimit is expected.
         write_v1_level(tree, "/sys/fs/cgroup/memory", kV1None, 189190144, kV1None, 0);
         tree.write("/sys/fs/cgroup/unified/memory.current", "189190144\n");
       },
       kNoLimit},
      {"v2: root of a mount at /",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "0::/\n");
         tree.write("/proc/self/mountinfo", "30 1 0:26 / / rw - cgroup2 cgroup2 rw\n");
         // The mount directory is the root of the tree here, so its files lie directly in it: 700
         // MiB less 100.
         write_v2_level(tree, "", "734003200", 100 * kMiB, 0);
       },
       600 * kMiB},
      {"escaped mount point, several cgroup mounts",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "5:cpu:/c\n4:memory:/m\n");
         tree.write("/proc/self/mountinfo",
                    "33 32 0:30 / /cg/cpu rw - cgroup cgroup rw,cpu\n"
                    "36 32 0:33 / /cg/mem\\040ory rw - cgroup cgroup rw,memory\n");
         // Bait in the cpu hierarchy: only the mount that carries the memory controller may be
         // followed.
         write_v1_level(tree, "/cg/cpu/c", 1, 0, 1, 0);
         // The directory has a real space where mountinfo has \040, so it is found only if the
         // escape is decoded.
         write_v1_level(tree, "/cg/mem ory/m", 300 * kMiB, 100 * kMiB, 300 * kMiB, 0);
       },
       200 * kMiB},
      {"a level's missing, unreadable or overlong files tell nothing",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "0::/a/b/c\n");
         tree.write("/proc/self/mountinfo", "30 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n");
         write_v2_level(tree, "/cg/a", "700000000", 0, 0);
         tree.block("/cg/a/b/memory.max");
         // 5000 digits and a newline: too long for a limit file, so this level tells nothing and
         // 700000000 from /cg/a stands.
         tree.write("/cg/a/b/c/memory.max", std::string(5000, '1') + "\n");
         tree.write("/cg/a/b/c/memory.current", "0\n");
       },
       700000000},
      {"malformed limits everywhere",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "0::/a\n");
         tree.write("/proc/self/mountinfo", "30 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n");
         // Two numbers in one file are malformed; taking the first would give a limit of 12 bytes.
         write_v2_level(tree, "/cg", "12 34", 0, 0);
         write_v2_level(tree, "/cg/a", "", 0, 0);
       },
       kNoLimit},
      {"no mountinfo",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "0::/a\n");
         // This level would give 1 byte, but without mountinfo nothing says that /cg is a cgroup
         // mount.
         write_v2_level(tree, "/cg/a", "1", 0, 0);
       },
       kNoLimit},
      {"unreadable cgroup file",
       [](const Tree& tree) {
         tree.block("/proc/self/cgroup");
         tree.write("/proc/self/mountinfo", "30 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n");
         write_v2_level(tree, "/cg", "1", 0, 0);
       },
       kNoLimit},
      {"overlong mountinfo",
       [](const Tree& tree) {
         tree.write("/proc/self/cgroup", "0::/\n");
         // The first line alone would be valid and lead to the 1-byte limit. The file has to be
         // dropped as a whole, not used up to the point where reading stops.
         tree.write("/proc/self/mountinfo", "30 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n" +
                                                std::string(2 * kMiB, 'x') + "\n");
         write_v2_level(tree, "/cg", "1", 0, 0);
       },
       kNoLimit},
      {"empty tree", [](const Tree&) {}, kNoLimit},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so no files of an earlier one can add a level.
    const Tree tree;
    ASSERT_FALSE(tree.root().empty());
    c.build(tree);
    // The two arguments serve different steps: the first is where the process's files are read,
    // the second is put before the mount points found in them.
    EXPECT_EQ(cgroup_memory_available(tree.path("/proc"), tree.root()), c.want) << c.name;
  }
}

// Sets a soft resource limit for the life of the object.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &saved_);
    // Keeps the hard limit, so the destructor may raise the soft one again without privileges.
    const rlimit lowered{value, saved_.rlim_max};
    ok_ = setrlimit(resource_, &lowered) == 0;
  }
  ~SoftLimit() {
    setrlimit(resource_, &saved_);
  }
  // A copy would restore the saved limit early, when the first of the two objects goes.
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  bool ok() const {
    return ok_;
  }

 private:
  int resource_;
  rlimit saved_{};
  bool ok_ = false;
};

// Feeds a made-up statm to the function while the limits themselves are real ones of this process.
// The answer is the smaller of address space left and data segment left.
TEST(ProcessLimitsAvailable, IsEachLimitLessWhatIsMapped) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Far above what any process maps, sanitizer shadows included, so that the
  // test process itself is not hampered.
  const rlim_t high = rlim_t{1} << 62;
  const Tree tree;
  // The first field, 1000 pages, is the total mapped and counts against RLIMIT_AS; the sixth, 300
  // pages, is data plus stack and counts against RLIMIT_DATA.
  tree.write("/proc/self/statm", "1000 200 50 10 0 300 0\n");
  // Expects the test process to have been started with neither limit set.
  EXPECT_EQ(process_limits_available(tree.path("/proc")), kNoLimit);
  {
    const SoftLimit address_space(RLIMIT_AS, high);
    ASSERT_TRUE(address_space.ok());
    EXPECT_EQ(process_limits_available(tree.path("/proc")), high - 1000 * page);
    const SoftLimit data(RLIMIT_DATA, high - 2000 * page);
    ASSERT_TRUE(data.ok());
    // The data limit leaves 2000 + 300 pages less than `high`, the address space limit only 1000
    // less, so the data figure wins.
    EXPECT_EQ(process_limits_available(tree.path("/proc")), high - 2300 * page);
    // Six fields instead of seven, a missing newline, junk and an empty file each make statm
    // unusable. Nothing is then subtracted, and the lower limit itself, high - 2000 pages, is the
    // answer.
    for (const char* statm : {"1000 200 50 10 0 300\n", "1000 200 50 10 0 300 0", "x\n", ""}) {
      tree.write("/proc/self/statm", statm);
      EXPECT_EQ(process_limits_available(tree.path("/proc")), high - 2000 * page) << statm;
    }
  }
  // Both SoftLimit objects have gone with the block, so the old limits are back.
  EXPECT_EQ(process_limits_available(tree.path("/proc")), kNoLimit);
  // The real process under a real limit: some room, and less than the limit.
  const SoftLimit address_space(RLIMIT_AS, high);
  ASSERT_TRUE(address_space.ok());
  const std::uint64_t left = process_limits_available("/proc");
  EXPECT_LT(left, high);
  EXPECT_GT(left, 0U);
  // The overall figure takes the process limits in, so it can be lower than this one but not
  // higher.
  EXPECT_LE(memory_available(), left);
}

TEST(MemoryAvailable, IsNeverAbovePhysicalMemory) {
  const auto physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_LE(memory_available(), physical);
  EXPECT_GT(memory_available(), 0U);
}

// What glibc's malloc holds for the blocks of both tables, in its heap and
// in mappings of their own, measured by mallinfo2.
std::uint64_t malloc_holds(int students, int grades) {
  const std::size_t cells = grades > 0 ? static_cast<std::size_t>(grades) : 0;
  const auto rows = static_cast<std::size_t>(students);
  // Holds every block until the second measurement: two row-pointer arrays, 2 * rows rows and one
  // column copy, hence 2 * rows + 3. Without the reserve the vector would itself allocate between
  // the measurements and be counted.
  std::vector<void*> blocks;
  blocks.reserve(2 * rows + 3);  // outside what is measured
  const struct mallinfo2 before = mallinfo2();
  blocks.push_back(std::calloc(rows, sizeof(int*)));
  blocks.push_back(std::calloc(rows, sizeof(int*)));
  for (std::size_t row = 0; row < 2 * rows; ++row) {
    blocks.push_back(std::malloc(cells * sizeof(int)));
  }
  // The column copy that sort_students takes for a pass. It exists while both tables do, so the
  // peak includes it.
  blocks.push_back(std::malloc(rows * sizeof(int)));
  const struct mallinfo2 after = mallinfo2();
  for (void* block : blocks) {
    std::free(block);
  }
  // uordblks counts bytes in use in the heap and hblkhd those in separate mappings; a block is in
  // one or the other. Subtracting the earlier values removes what the process already held.
  return (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
}

TEST(TablesMemoryNeeded, CoversWhatMallocTakesForEveryRowSize) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator is not glibc's, whose footprint this measures";
#endif
  // Every block that may be mapped on its own is: the threshold pinned at
  // its lowest, where whole pages cost the most.
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
  struct Case {
    int students;
    // Row sizes sit around the steps of 64-bit glibc. Up to 6 ints take a 32-byte chunk, 7 to 10
    // take 48. 32762 ints with their header stay just below 128 KiB, while 32764 round up to it
    // and are mapped. 36862 ints and the header fill 36 pages exactly, and the mapping's extra 8
    // bytes cost a 37th.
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
      // An estimate below what malloc takes would let a run start that the memory cannot hold.
      EXPECT_GE(needed, held);
      // Not so far above that tables which fit would be refused.
      EXPECT_LE(needed, held + held / 16 + 2 * kMiB);
    }
  }
  EXPECT_EQ(tables_memory_needed(0, 10), 0U);
  EXPECT_EQ(tables_memory_needed(-5, 10), 0U);
  // The cells alone are about 2 * 2^62 * 4 = 2^65 bytes, so the answer saturates at UINT64_MAX,
  // which no available amount can cover, instead of wrapping.
  EXPECT_EQ(tables_memory_needed(INT32_MAX, INT32_MAX), UINT64_MAX);
  // Blocks just under 2^64 bytes in all, whose page tables and reserve would
  // wrap the sum round to about 81 MiB.
  EXPECT_EQ(tables_memory_needed(2147483627, 1071648758), UINT64_MAX);
}

}  // namespace
