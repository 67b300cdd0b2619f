// Runs the program in memory cgroups of the test's own, made below the test
// process's memory cgroup and removed afterwards: under the limit of a
// container (docker run -m, a Kubernetes limit, MemoryMax=) the program
// refuses with its message instead of being killed by the kernel, and runs
// what fits, beside page cache and when it prints into a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory/cgroup_lock.h"
#include "memory/cgroup_memory.h"
#include "memory/memory.h"
#include "memory/printed_size.h"
#include "oracles.h"
#include "output/standard_output.h"
#include "run_program.h"
#include "scratch_mount.h"
#include "text.h"

namespace {

constexpr std::uint64_t kLimit = 512ULL << 20;

// Writes `text` to a cgroup file; the reason on failure.
std::string write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text << std::flush;
  return file.good() ? "" : "cannot write " + path + ": " + std::strerror(errno);
}

// The test process's own memory cgroup, where children can be made with a
// limit of their own.
struct Hierarchy {
  CgroupVersion version = CgroupVersion::kV1;
  std::string directory;
  std::string limit_file;
};

// Why `directory` of a memory cgroup is not writable: most often, that the
// test runs without root.
std::string not_writable(const std::string& directory) {
  const std::string why = std::strerror(errno);
  if (geteuid() != 0) {
    return "making memory cgroups in " + directory + " needs root (" + why + ")";
  }
  return directory + " is not writable (" + why + ")";
}

// The hierarchy to work in, or the reason why there is none.
std::string find_hierarchy(Hierarchy* hierarchy) {
  const std::string proc_cgroup = file_text("/proc/self/cgroup");
  const std::string mountinfo = file_text("/proc/self/mountinfo");
  // Where v1's memory controller is mounted, v2 cannot have it: v1 is the
  // one to work in, or to say why not.
  const CgroupPlace v1 = find_cgroup(proc_cgroup, mountinfo, CgroupVersion::kV1);
  if (!v1.directory.empty()) {
    if (access((v1.directory + "/memory.limit_in_bytes").c_str(), W_OK) != 0 ||
        access(v1.directory.c_str(), W_OK) != 0) {
      return not_writable(v1.directory);
    }
    *hierarchy = {CgroupVersion::kV1, v1.directory, "memory.limit_in_bytes"};
    return "";
  }
  const CgroupPlace v2 = find_cgroup(proc_cgroup, mountinfo, CgroupVersion::kV2);
  if (v2.directory.empty()) {
    return "no memory cgroup (v1 or v2) is mounted for this process";
  }
  if (file_text(v2.directory + "/cgroup.controllers").find("memory") == std::string::npos) {
    return "the kernel offers no memory controller to " + v2.directory;
  }
  if (access(v2.directory.c_str(), W_OK) != 0) {
    return not_writable(v2.directory);
  }
  if (file_text(v2.directory + "/cgroup.subtree_control").find("memory") == std::string::npos) {
    // cgroup v2 enables a controller for the children only of a cgroup that
    // holds no process itself, which the test process's own cgroup does.
    const std::string failed = write_text(v2.directory + "/cgroup.subtree_control", "+memory");
    if (!failed.empty()) {
      return "the memory controller cannot be enabled below " + v2.directory + " (" + failed + ")";
    }
  }
  *hierarchy = {CgroupVersion::kV2, v2.directory, "memory.max"};
  return "";
}

// A cgroup made for the test, removed when the object goes.
class ScratchCgroup {
 public:
  explicit ScratchCgroup(std::string path) : path_(std::move(path)) {
    made_ = mkdir(path_.c_str(), 0755) == 0;
    reason_ = made_ ? "" : "cannot make " + path_ + ": " + std::strerror(errno);
  }
  ~ScratchCgroup() {
    // Right after its last process has ended, a cgroup can still be busy
    // for a moment, longer on a loaded machine; one left behind would keep
    // the next of its name from being made.
    for (int attempt = 0; made_ && attempt < 500 && rmdir(path_.c_str()) != 0; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;

  const std::string& path() const {
    return path_;
  }
  // Empty once made; else why not.
  const std::string& reason() const {
    return reason_;
  }

 private:
  std::string path_;
  bool made_ = false;
  std::string reason_;
};

// A directory made for the test below the working directory (in the build
// tree), removed with what it holds when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::current_path() / "cgroup_test.XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const {
    return path_;
  }
  // Empty when its files live in a disk's page cache; else why not.
  std::string not_on_disk() const {
    struct statfs system {};
    if (path_.empty() || statfs(path_.c_str(), &system) != 0) {
      return "no scratch directory below " + std::filesystem::current_path().string();
    }
    if (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC) {
      return path_ + " is in memory, not on a disk: its files take no page cache";
    }
    return "";
  }

 private:
  std::string path_;
};

// The kernel's out-of-memory kills in `cgroup` so far.
int oom_kills(const std::string& cgroup) {
  for (const char* file : {"/memory.oom_control", "/memory.events"}) {
    const std::string text = file_text(cgroup + file);
    const std::size_t at = text.find("oom_kill ");
    if (at != std::string::npos) {
      return std::stoi(text.substr(at + 9));
    }
  }
  return -1;
}

// Debian's jemalloc, or "" when it is not installed.
std::string jemalloc_library() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/libjemalloc.so.2", "/usr/lib/aarch64-linux-gnu/libjemalloc.so.2",
        "/usr/lib/libjemalloc.so.2"}) {
    if (access(path, R_OK) == 0) {
      return path;
    }
  }
  return "";
}

// Whether a file printed by `S 10 1` holds both tables whole: it ends with
// the last separator and holds 2 S lines of 10 cells at least.
bool printed_whole(const std::string& path, std::uint64_t students) {
  const std::string& separator = kSeparatorLine;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size < 2 * students * 90) {
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  file.seekg(-static_cast<std::streamoff>(separator.size()), std::ios::end);
  std::string last(separator.size(), '\0');
  file.read(last.data(), static_cast<std::streamsize>(last.size()));
  return last == separator;
}

// The user that the runs of another user are run as.
constexpr uid_t kNobody = 65534;

// A directory of the system's temporary directory that the user nobody can
// reach and write, whatever the modes of the build tree's parents (a clone
// in a directory of mode 0700), holding a copy of the program; removed with
// what it holds when the object goes.
class NobodysPlace {
 public:
  NobodysPlace() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "student_rank_nobody.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    path_ = pattern;
    program_ = path_ + "/student_rank";
    std::error_code error;
    std::filesystem::copy_file(STUDENT_RANK_BINARY, program_, error);
    if (error || chmod(path_.c_str(), 0777) != 0 || chmod(program_.c_str(), 0755) != 0) {
      program_.clear();
    }
  }
  ~NobodysPlace() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  NobodysPlace(const NobodysPlace&) = delete;
  NobodysPlace& operator=(const NobodysPlace&) = delete;

  const std::string& path() const {
    return path_;
  }
  // Empty when it could not be made.
  const std::string& program() const {
    return program_;
  }

 private:
  std::string path_;
  std::string program_;
};

// `invocation` run as the user nobody, once it has joined its cgroup: what
// a run that may not open the cgroup's directory meets. It runs the copy of
// the program in `place`, and works there.
Invocation as_nobody(Invocation invocation, const NobodysPlace& place) {
  invocation.directory = place.path();
  invocation.binary = place.program();
  std::vector<std::string> launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups"};
  launcher.insert(launcher.end(), invocation.launcher.begin(), invocation.launcher.end());
  invocation.launcher = launcher;
  return invocation;
}

// Whether the lock on `limit_file` is held by another descriptor now.
bool lock_held(const std::string& limit_file) {
  const int file = open(limit_file.c_str(), O_RDONLY | O_CLOEXEC);
  const bool busy = file >= 0 && flock(file, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (file >= 0) {
    close(file);
  }
  return busy;
}

// Waits up to a minute until `limit_file`'s lock is held; whether it was.
bool wait_for_lock(const std::string& limit_file) {
  for (int tick = 0; tick < 60000; ++tick) {
    if (lock_held(limit_file)) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

// A process of the user nobody that holds the lock on `limit_file` until it
// is killed, as `setpriv --reuid=65534 flock FILE sleep 600` would.
pid_t foreign_holder(const std::string& limit_file) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    const int file = open(limit_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0 || flock(file, LOCK_EX) != 0) {
      _exit(3);
    }
    while (true) {
      pause();
    }
  }
  return child;
}

class CgroupLimit : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = find_hierarchy(&hierarchy_);
    if (!missing.empty()) {
      GTEST_SKIP() << "no writable memory cgroup: " << missing;
    }
  }

  std::string name(const char* role) const {
    return hierarchy_.directory + "/student_rank_test." + std::to_string(getpid()) + "." + role;
  }

  std::string set_limit(const ScratchCgroup& cgroup, std::uint64_t bytes) const {
    return write_text(cgroup.path() + "/" + hierarchy_.limit_file, std::to_string(bytes));
  }

  // Runs `invocation` with its process started in `cgroup`, killed as hung
  // after `time_limit` seconds.
  static Outcome run_in(const ScratchCgroup& cgroup, Invocation invocation,
                        double time_limit = 900) {
    invocation.argv0 = "student_rank";
    invocation.cgroup_procs = cgroup.path() + "/cgroup.procs";
    // Only a guard against a hung run: a printed run near the limit writes
    // back its file as it goes, and waits for a disk that other runs share.
    invocation.time_limit = time_limit;
    Outcome result = run_program(invocation);
    EXPECT_NE(result.status, kCannotJoinCgroup) << "could not join " << cgroup.path();
    EXPECT_FALSE(result.timed_out)
        << "killed as hung (SIGKILL) after " << invocation.time_limit << " s";
    return result;
  }

  // A run of `students` students with 10 grades that prints its tables into
  // the file `out`, as `student_rank S 10 1 > out` does in a shell.
  static Invocation printing_into(const std::string& out, const std::string& students) {
    Invocation run;
    run.args = {students, "10", "1"};
    run.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > '" + out + "'"};
    return run;
  }

  // Whether a run under `limit` was refused for the machine's sake rather
  // than the cgroup's: what this process, outside the limit, could take now
  // is not far above it (other processes of the machine hold the rest).
  static bool refused_by_the_machine(const Outcome& result, std::uint64_t limit) {
    if (result.status != 1 || result.err.find("not enough memory") == std::string::npos ||
        memory_available() >= 2 * limit) {
      return false;
    }
    std::cout << "refused while the machine had only " << (memory_available() >> 20)
              << " MiB available\n";
    return true;
  }

  Hierarchy hierarchy_;
};

TEST_F(CgroupLimit, RefusesWhatTheLimitCannotHoldAndRunsTheRest) {
  struct Case {
    int students;
    const char* debug_mode;
    bool fits;
  };
  const std::vector<Case> cases = {
      {20000000, "0", false},
      {8000000, "1", false},
      {1000000, "0", true},
  };
  // The limit on the run's own cgroup, then on its parent alone.
  for (const bool on_parent : {false, true}) {
    SCOPED_TRACE(on_parent ? "limit on the parent cgroup" : "limit on the run's cgroup");
    const ScratchCgroup limited(name("limited"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, kLimit), "");
    if (on_parent && hierarchy_.version == CgroupVersion::kV2) {
      ASSERT_EQ(write_text(limited.path() + "/cgroup.subtree_control", "+memory"), "");
    }
    const ScratchCgroup child(limited.path() + "/unlimited");
    ASSERT_EQ(child.reason(), "");
    for (const Case& c : cases) {
      Invocation run;
      run.args = {std::to_string(c.students), "10", c.debug_mode};
      const Outcome result = run_in(on_parent ? child : limited, run);
      SCOPED_TRACE(run.args[0] + " 10 " + run.args[2]);
      if (c.fits) {
        EXPECT_EQ(result.status, 0) << "128 + 9 is the kernel's out-of-memory kill";
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.wrote_profile, kProfiled);
      } else {
        expect_refusal(result, c.students, 10);
        // At once, before any table is built: no more resident than a run
        // of empty tables (a few MiB, sanitized too).
        EXPECT_LT(result.max_rss_kib, 16 * 1024);
      }
    }
  }
}

TEST_F(CgroupLimit, RunsWhatFitsBesideActivePageCache) {
  const ScratchDirectory scratch;
  const std::string not_on_disk = scratch.not_on_disk();
  if (!not_on_disk.empty()) {
    GTEST_SKIP() << not_on_disk;
  }
  // 400 MiB written from outside the cgroup and dropped from the page cache,
  // so that reading it twice inside charges it there as active file pages.
  const std::string cache_file = scratch.path() + "/cache.bin";
  {
    const std::string block(1 << 20, 'c');
    std::ofstream file(cache_file, std::ios::binary);
    for (int mebibyte = 0; mebibyte < 400; ++mebibyte) {
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(file.good());
  }
  const int descriptor = open(cache_file.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(fdatasync(descriptor), 0);
  ASSERT_EQ(posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(descriptor);

  const ScratchCgroup limited(name("cached"));
  ASSERT_EQ(limited.reason(), "");
  ASSERT_EQ(set_limit(limited, kLimit), "");
  Invocation read_twice;
  read_twice.binary = "/bin/sh";
  read_twice.args = {"-c",
                     "cat '" + cache_file + "' >/dev/null && cat '" + cache_file + "' >/dev/null"};
  ASSERT_EQ(run_in(limited, read_twice).status, 0);
  const std::string stat = file_text(limited.path() + "/memory.stat");
  const std::string key =
      hierarchy_.version == CgroupVersion::kV1 ? "\ntotal_active_file " : "\nactive_file ";
  const std::size_t at = stat.find(key);
  ASSERT_PRED_FORMAT2(holds, stat, key);
  ASSERT_GT(std::stoull(stat.substr(at + key.size())), 300ULL << 20)
      << "the file's pages should be active page cache of the cgroup";

  // About 116 MB of tables, which fit once the kernel reclaims the cache,
  // sanitized too.
  Invocation run;
  run.args = {"1000000", "10", "0"};
  const Outcome result = run_in(limited, run);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.wrote_profile, kProfiled);
}

// Keeps the calling thread, and the processes that it starts, on the CPU
// that it runs on now, until the guard goes. The kernel charges a cgroup's
// memory in batches of 64 pages per CPU and counts the batch's unused rest
// in the cgroup's usage until that CPU charges another cgroup: a run that
// moves from CPU to CPU, as it does on a busy machine, reads a usage up to
// 256 KiB too high for every CPU that it has charged on. On one CPU the
// usage that the memory check reads is the same whatever the load.
class OnOneCpu {
 public:
  OnOneCpu() {
    CPU_ZERO(&previous_);
    const int cpu = sched_getcpu();
    pinned_ = cpu >= 0 && sched_getaffinity(0, sizeof previous_, &previous_) == 0;
    if (pinned_) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;
  ~OnOneCpu() {
    if (pinned_) {
      sched_setaffinity(0, sizeof previous_, &previous_);
    }
  }
  bool pinned() const {
    return pinned_;
  }

 private:
  cpu_set_t previous_;
  bool pinned_ = false;
};

TEST_F(CgroupLimit, PrintsIntoAFileNearTheLimitOrRefusesNeverKilled) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const ScratchDirectory scratch;
  const std::string not_on_disk = scratch.not_on_disk();
  if (!not_on_disk.empty()) {
    GTEST_SKIP() << not_on_disk;
  }
  // Counts on either side of the largest that the check accepts here for a
  // run printed into a file under 512 MiB (4,592,656, by bisection; runs
  // complete up to about 4,613,000): two that an earlier check accepted and
  // the written file's page cache then killed, and one 0.6 % below what
  // completes, which fits and must be accepted and complete. That one is
  // about 1 MiB of tables below the largest accepted: more than the kernel's
  // charge batch of one CPU, on which the runs are kept. Where transparent
  // huge pages are always on, the check keeps a huge page of the limit for
  // khugepaged (2 MiB, 18,000 students less), and the count that fits is
  // as far below the edge that it then has.
  const OnOneCpu cpu;
  ASSERT_TRUE(cpu.pinned());
  const bool huge_pages_always =
      file_text("/sys/kernel/mm/transparent_hugepage/enabled").find("[always]") !=
      std::string::npos;
  const char* fitting = huge_pages_always ? "4566000" : "4584000";
  for (const char* students : {fitting, "4604248", "4605000"}) {
    SCOPED_TRACE(students);
    const bool fits = students == fitting;
    const ScratchCgroup limited(name("printing"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, kLimit), "");
    const std::string out = scratch.path() + "/out.txt";
    Invocation run = printing_into(out, students);
    run.directory = scratch.path();
    const Outcome result = run_in(limited, run);
    ASSERT_TRUE(result.status == 0 || result.status == 1)
        << "status " << result.status << ": 128 + 9 is the kernel's out-of-memory kill";
    EXPECT_EQ(result.wrote_profile, kProfiled);
    const std::uintmax_t size = std::filesystem::file_size(out);
    if (result.status == 1 && (!fits || refused_by_the_machine(result, kLimit))) {
      expect_refusal(result, std::stoi(students), 10, run.binary);
      EXPECT_EQ(size, 0U);
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Both tables whole: 2 S lines of 10 cells between their separators.
    EXPECT_TRUE(printed_whole(out, std::stoull(students)));
  }
}

TEST_F(CgroupLimit, SeesTheLimitThroughAMountinfoOfMegabytes) {
  if (access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "no /usr/bin/unshare (util-linux) to make a private mount namespace";
  }
  const ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // A mount point of about 3000 bytes, mounted over 400 times in a mount
  // namespace of the run's own: a mountinfo of over 1 MiB, as on a node with
  // hundreds of mounts on long paths. The mounts go with the namespace.
  std::string mount_point = scratch.path();
  for (int level = 0; level < 12; ++level) {
    mount_point += "/" + std::string(250, 'm');
  }
  std::filesystem::create_directories(mount_point);
  const std::string script =
      "i=0; while [ $i -lt 400 ]; do mount -t tmpfs -o size=4k none '" + mount_point +
      "' || exit 3; i=$((i + 1)); done; "
      "[ $(wc -c < /proc/self/mountinfo) -gt 1048576 ] || exit 4; exec \"$0\" \"$@\"";
  const ScratchCgroup limited(name("mounts"));
  ASSERT_EQ(limited.reason(), "");
  ASSERT_EQ(set_limit(limited, kLimit), "");
  Invocation run;
  run.args = {"8000000", "10", "0"};
  run.launcher = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script};
  const Outcome result = run_in(limited, run);
  if (result.status == 3 || result.err.find("unshare:") == 0) {
    GTEST_SKIP() << "cannot mount in a private mount namespace: " << result.err;
  }
  expect_refusal(result, 8000000, 10, run.binary);
}

// tmpfs pages are shared memory, charged to the writer's cgroup, which
// neither write-back nor a drop frees: a file there counts whole, and so do
// the kernel's records of its pages, which it charges too (about 10 bytes a
// page). In 512 MiB, 1,000,000 students print about 200 MB beside 116 MB of
// tables, which fits; runs of 1,668,066 complete and of 1,668,554 are
// killed: 1,676,000 was accepted, and killed, when the printed bytes were
// counted in place of the column copy rather than beside it, and 2,000,000
// with no printed byte counted. In 2 GiB, runs complete up to about
// 6,525,800 students; a check that counted the file's pages without their
// records (3.3 MiB for the 1.4 GB of 6,528,000) accepted up to about
// 6,530,500, and the kernel killed what it accepted beyond that. 6,480,000
// fits, a little below the largest that the check accepts (about
// 6,514,000). The runs are kept on one CPU, whose charge batch is the only
// one that they leave unused.
TEST_F(CgroupLimit, PrintsIntoTmpfsOrRefusesNeverKilled) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const ScratchMount memory =
      ScratchMount::tmpfs(std::filesystem::current_path().string(), std::uint64_t{2} << 30);
  if (!memory.reason().empty()) {
    GTEST_SKIP() << memory.reason();
  }
  struct Case {
    std::uint64_t limit;
    const char* students;
    bool fits;
  };
  const std::vector<Case> cases = {
      {kLimit, "1000000", true},
      {kLimit, "1676000", false},
      {kLimit, "2000000", false},
      {std::uint64_t{2} << 30, "6528000", false},
      {std::uint64_t{2} << 30, "6480000", true},
  };
  const OnOneCpu cpu;
  ASSERT_TRUE(cpu.pinned());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.students) + " in " + std::to_string(c.limit >> 20) + " MiB");
    const ScratchCgroup limited(name("tmpfs"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, c.limit), "");
    const std::string out = memory.path() + "/out.txt";
    const Invocation run = printing_into(out, c.students);
    const Outcome result = run_in(limited, run);
    const bool whole = printed_whole(out, std::stoull(c.students));
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(out, unknown);
    std::filesystem::remove(out);
    EXPECT_EQ(oom_kills(limited.path()), 0);
    ASSERT_TRUE(result.status == 0 || result.status == 1)
        << "status " << result.status << ": 128 + 9 is the kernel's out-of-memory kill";
    if (result.status == 1 && (!c.fits || refused_by_the_machine(result, c.limit))) {
      expect_refusal(result, std::stoi(c.students), 10, run.binary);
      EXPECT_EQ(size, 0U);
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(whole);
  }
}

// An overlay whose upper layer is a tmpfs (a live system's root) keeps the
// printed file's pages in memory as the tmpfs would: 300,000 students print
// 63 MB beside 35 MB of tables, more than 64 MiB holds, and written back
// they would be killed; 100,000 print 21 MB beside 12 MB, which fits.
TEST_F(CgroupLimit, OverlayOnTmpfsCountsThePrintedFileWhole) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const ScratchMount memory =
      ScratchMount::tmpfs(std::filesystem::current_path().string(), 256 << 20);
  if (!memory.reason().empty()) {
    GTEST_SKIP() << memory.reason();
  }
  const ScratchMount overlay = ScratchMount::overlay(memory.path());
  if (!overlay.reason().empty()) {
    GTEST_SKIP() << overlay.reason();
  }
  for (const char* students : {"100000", "300000"}) {
    SCOPED_TRACE(students);
    const bool fits = std::string(students) == "100000";
    const ScratchCgroup limited(name("overlay_tmpfs"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, 64 << 20), "");
    const std::string out = overlay.path() + "/out.txt";
    const Invocation run = printing_into(out, students);
    const Outcome result = run_in(limited, run);
    std::filesystem::remove(out);
    if (!fits || refused_by_the_machine(result, 64 << 20)) {
      expect_refusal(result, std::stoi(students), 10, run.binary);
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
}

// Printed into a file with memory to spare, the file stays in the page cache
// as plain stdio leaves it; only where the printed bytes beside the tables
// would fill the limit is it written back and dropped as it goes, and then
// its page cache stays within a few windows. A file on an overlay stays
// whole as on a disk where it fits.
TEST_F(CgroupLimit, WritesBackOnlyWhenTheLimitNeedsIt) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const ScratchDirectory scratch;
  const std::string not_on_disk = scratch.not_on_disk();
  if (!not_on_disk.empty()) {
    GTEST_SKIP() << not_on_disk;
  }
  struct Case {
    const char* output;
    std::uint64_t limit;
    const char* students;
    bool written_back;
  };
  // 200,000 students print 41 MB beside 23 MB of tables; 300,000 print
  // 63 MB beside 35 MB, over 64 MiB but not with the write-back.
  const std::vector<Case> cases = {
      {"disk", kLimit, "200000", false},
      {"disk", 64 << 20, "300000", true},
      {"overlay", kLimit, "200000", false},
  };
  const ScratchMount overlay = ScratchMount::overlay(scratch.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + ", " + std::to_string(c.limit >> 20) + " MiB, " +
                 c.students);
    const bool on_overlay = std::string(c.output) == "overlay";
    if (on_overlay && !overlay.reason().empty()) {
      std::cout << "skipping the overlay: " << overlay.reason() << "\n";
      continue;
    }
    const ScratchCgroup limited(name("write_back"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, c.limit), "");
    const std::string out = (on_overlay ? overlay.path() : scratch.path()) + "/out.txt";
    const Invocation run = printing_into(out, c.students);
    const Outcome result = run_in(limited, run);
    if (refused_by_the_machine(result, c.limit)) {
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    const Residency residency = page_cache_residency(out);
    ASSERT_GT(residency.pages, 2 * std::stoull(c.students) * 90 / 4096);
    if (c.written_back) {
      EXPECT_LE(residency.resident, (kWrittenBackCache + (2 << 20)) / 4096)
          << "of " << residency.pages << " pages";
    } else {
      EXPECT_GE(residency.resident * 10, residency.pages * 9);
    }
    std::filesystem::remove(out);
  }
}

// A thin disk: a 64 MiB ext4 image on 10 MiB of memory, which the write-back
// of the printed file finds full. The run must not end as a success.
TEST_F(CgroupLimit, ThinDiskThatRefusesTheWriteBackIsAWriteError) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const std::string build = std::filesystem::current_path().string();
  const ScratchMount backing = ScratchMount::tmpfs(build, 10 << 20);
  if (!backing.reason().empty()) {
    GTEST_SKIP() << backing.reason();
  }
  const ScratchMount thin = ScratchMount::ext4(build, backing.path() + "/thin.img", 64 << 20);
  ASSERT_EQ(thin.reason(), "");
  const ScratchCgroup limited(name("thin"));
  ASSERT_EQ(limited.reason(), "");
  // 150,000 students: 31 MB printed beside 17 MB of tables, written back.
  ASSERT_EQ(set_limit(limited, 40 << 20), "");
  const std::string out = thin.path() + "/out.txt";
  const Invocation run = printing_into(out, "150000");
  const Outcome result = run_in(limited, run);
  if (refused_by_the_machine(result, 40 << 20)) {
    GTEST_SKIP() << "the machine could not take the run";
  }
  EXPECT_EQ(result.status, 1);
  const std::string prefix = run.binary + ": write error: ";
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix);
  const std::string reason = result.err.substr(std::min(prefix.size(), result.err.size()));
  EXPECT_TRUE(reason == "No space left on device\n" || reason == "Input/output error\n" ||
              reason == "Read-only file system\n")
      << reason;
  EXPECT_EQ(result.wrote_profile, kProfiled);
}

// A thin disk that runs out of room only under the printed file's last
// window of write-back, the part after the last whole window: the writing
// never waits for those pages, which are written back after the run's last
// write, so the disk's refusal can show only at the end, and it is a write
// error there all the same, with the whole file written.
TEST_F(CgroupLimit, WriteBackErrorOfTheLastWindowShowsAtTheEnd) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const std::string build = std::filesystem::current_path().string();
  const ScratchMount backing = ScratchMount::tmpfs(build, 16 << 20);
  if (!backing.reason().empty()) {
    GTEST_SKIP() << backing.reason();
  }
  // Settled, so that the backing's free room is all that the file's blocks
  // can take, whenever they are written back.
  const ScratchMount thin =
      ScratchMount::ext4(build, backing.path() + "/thin.img", 64 << 20, /*settled=*/true);
  ASSERT_EQ(thin.reason(), "");
  struct statvfs room {};
  ASSERT_EQ(statvfs(backing.path().c_str(), &room), 0);
  const std::uint64_t free = std::uint64_t{room.f_bavail} * room.f_frsize;
  // The fewest students (fewer than 100,000, whose size is exact) whose
  // printed tables end in a last window of at least half a window, and pass
  // the backing's free room by at least an eighth of a window while it
  // still holds an eighth of a window of that last one: the margins take
  // the few blocks of the file system's bitmaps and the file's extents.
  const auto window = static_cast<std::uint64_t>(kWriteBackWindow);
  int students = 10000;
  for (; students < 99999; ++students) {
    const std::uint64_t printed = printed_bytes(students, 10);
    const std::uint64_t last_window = printed % window;
    if (last_window >= window / 2 && printed >= free + window / 8 &&
        free >= printed - last_window + window / 8) {
      break;
    }
  }
  ASSERT_LT(students, 99999) << "the backing holds " << free << " bytes";
  // About 10 MB of tables beside 17 MB printed: written back to fit.
  const ScratchCgroup limited(name("last_window"));
  ASSERT_EQ(limited.reason(), "");
  ASSERT_EQ(set_limit(limited, 24 << 20), "");
  const std::string out = thin.path() + "/out.txt";
  const Invocation run = printing_into(out, std::to_string(students));
  const Outcome result = run_in(limited, run);
  if (refused_by_the_machine(result, 24 << 20)) {
    GTEST_SKIP() << "the machine could not take the run";
  }
  EXPECT_EQ(result.status, 1);
  const std::string prefix = run.binary + ": write error: ";
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix);
  const std::string reason = result.err.substr(std::min(prefix.size(), result.err.size()));
  EXPECT_TRUE(reason == "No space left on device\n" || reason == "Input/output error\n") << reason;
  std::error_code unknown;
  EXPECT_EQ(std::filesystem::file_size(out, unknown), printed_bytes(students, 10))
      << "the disk's refusal showed before the last write";
}

// Runs started together in one cgroup decide one at a time, each seeing the
// memory of those that decided before it: two that fit only one at a time
// and four of which three fit, in 128 MiB, and two that print into tmpfs
// files (58 MB of tables and 98 MB printed each) in 256 MiB, whose printed
// pages come long after the decision; two that append (>>) 200 MB each,
// beside 117 MB of tables, in 512 MiB onto tmpfs files that hold 256 MiB
// already (charged to the test's own cgroup), where pages taken ahead from
// the descriptor's offset, 0, would be pages that the file has; and three
// that append 98 MB each beside 58 MB of tables onto one tmpfs file in
// 370 MiB, where two fit, and pages taken ahead from the end as each run
// finds it would be those that the run before it took. Whichever order they
// take, none is killed.
TEST_F(CgroupLimit, RunsStartedTogetherAreNeverKilled) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const ScratchMount memory =
      ScratchMount::tmpfs(std::filesystem::current_path().string(), std::uint64_t{1} << 30);
  if (!memory.reason().empty()) {
    GTEST_SKIP() << memory.reason();
  }
  struct Case {
    int runs;
    const char* students;  // 700,000: 83 MB each; 330,000: 39 MB each
    bool printing;         // into a tmpfs file of its own each
    std::uint64_t limit;
    std::uint64_t held = 0;  // bytes in each file before, appended onto
    bool one_file = false;   // all of them appending onto one file
  };
  const std::vector<Case> cases = {
      {2, "700000", false, 128 << 20},
      {4, "330000", false, 128 << 20},
      {2, "500000", true, 256 << 20},
      {2, "1000000", true, kLimit, 256 << 20},
      {3, "500000", true, 370 << 20, 1 << 20, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::to_string(c.runs) + " runs of " + c.students +
                   (c.printing ? " 10 1" : " 10 0") + ", round " + std::to_string(round));
      const ScratchCgroup limited(name("together"));
      ASSERT_EQ(limited.reason(), "");
      ASSERT_EQ(set_limit(limited, c.limit), "");
      // One shell in the cgroup starts them all, then says how each ended.
      std::string script;
      for (int run = 0; run < c.runs; ++run) {
        const std::string path = memory.path() + "/out" + std::to_string(c.one_file ? 0 : run);
        if (c.held > 0 && (run == 0 || !c.one_file)) {
          std::ofstream file(path, std::ios::binary);
          const std::string block(1 << 20, 'h');
          for (std::uint64_t written = 0; written < c.held; written += block.size()) {
            file << block;
          }
          ASSERT_TRUE(file.good());
        }
        script += "\"$0\" " + std::string(c.students);
        script += c.printing ? " 10 1 " : " 10 0 ";
        script += c.held > 0 ? ">>" : ">";
        script += (c.printing ? "'" + path + "'" : "/dev/null") + " 2>&1 & p" +
                  std::to_string(run) + "=$!; ";
      }
      for (int run = 0; run < c.runs; ++run) {
        script += "wait $p" + std::to_string(run) + "; echo $?; ";
      }
      Invocation together;
      together.launcher = {"/bin/sh", "-c", script};
      const Outcome result = run_in(limited, together);
      ASSERT_EQ(result.status, 0) << result.err;
      std::istringstream statuses(result.out);
      int completed = 0;
      for (int status = 0; statuses >> status;) {
        EXPECT_TRUE(status == 0 || status == 1) << "status " << status << ": 137 is a kill";
        completed += status == 0 ? 1 : 0;
      }
      EXPECT_GE(completed, 1) << result.out;
      EXPECT_EQ(oom_kills(limited.path()), 0);
      for (int run = 0; c.printing && run < c.runs; ++run) {
        std::filesystem::remove(memory.path() + "/out" + std::to_string(run));
      }
    }
  }
}

// A file on an overlay counts whole, as tmpfs does, wherever its upper
// directory lies: the mount table names that directory by a path, which may
// have moved since the mount, and nothing else tells whether its pages can
// be written back. 200,000 students print 38 MB beside 24 MB of tables: more
// than 40 MiB holds whole. Written back, the run completes when the upper
// directory is on a disk, and is killed when it is on tmpfs but moved, with
// a directory on the disk now at its path.
TEST_F(CgroupLimit, OverlayCountsThePrintedFileWholeWhereverItsUpperLies) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  const ScratchDirectory disk;
  const std::string not_on_disk = disk.not_on_disk();
  if (!not_on_disk.empty()) {
    GTEST_SKIP() << not_on_disk;
  }
  const ScratchMount memory =
      ScratchMount::tmpfs(std::filesystem::current_path().string(), 256 << 20);
  if (!memory.reason().empty()) {
    GTEST_SKIP() << memory.reason();
  }
  struct Case {
    const char* form;
    bool on_disk;  // where the upper directory lies
    bool moved;    // its parent renamed after the mount, and a disk's directory put at its path
  };
  const std::vector<Case> cases = {
      {"on a disk", true, false},
      {"on tmpfs, moved, a disk's directory at its path", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string index = std::to_string(&c - cases.data());
    const std::string base = (c.on_disk ? disk.path() : memory.path()) + "/overlay_" + index;
    for (const char* directory : {"/lower", "/work", "/merged", "/up/upper"}) {
      std::filesystem::create_directories(base + directory);
    }
    std::string mount = "mount -t overlay -o 'lowerdir=" + base;
    mount += "/lower,upperdir=" + base;
    mount += "/up/upper,workdir=" + base;
    mount += "/work' student_rank_test_overlay '" + base;
    mount += "/merged'";
    ASSERT_EQ(std::system(mount.c_str()), 0) << mount;
    if (c.moved) {
      std::filesystem::rename(base + "/up", base + "/moved");
      std::filesystem::create_directories(disk.path() + "/decoy_" + index + "/upper");
      std::filesystem::create_directory_symlink(disk.path() + "/decoy_" + index, base + "/up");
    }
    const ScratchCgroup limited(name("overlay_whole"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, 40 << 20), "");
    const std::string out = base + "/merged/out.txt";
    const Invocation run = printing_into(out, "200000");
    const Outcome result = run_in(limited, run);
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(out, unknown);
    std::filesystem::remove(out);
    ASSERT_EQ(std::system(("umount '" + base + "/merged'").c_str()), 0);
    EXPECT_EQ(oom_kills(limited.path()), 0);
    expect_refusal(result, 200000, 10, run.binary);
    EXPECT_EQ(size, 0U);
  }
}

// Under the tightest limits in which main starts, a run is refused with the
// memory line or completes, never aborted (134) nor killed: resource limits
// a few hundred KiB above what the loader needs, a malloc that fails from its
// first call, and cgroups of 1 and 2 MiB, the printed file whole or absent.
TEST_F(CgroupLimit, TinyLimitsRefuseOrCompleteNeverAbort) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer maps gigabytes of shadow memory and cannot start under "
                  "these limits";
#endif
  const ScratchMount memory =
      ScratchMount::tmpfs(std::filesystem::current_path().string(), 16 << 20);
  if (!memory.reason().empty()) {
    GTEST_SKIP() << memory.reason();
  }
  struct Case {
    std::string limit;         // prlimit's option, or "cgroup"
    std::uint64_t cgroup_mib;  // with "cgroup"
    const char* students;
    const char* debug_mode;
  };
  std::vector<Case> cases;
  for (const char* debug_mode : {"0", "1"}) {
    for (const int kib : {280, 300, 320, 400}) {
      cases.push_back({"--data=" + std::to_string(kib * 1024), 0, "20000", debug_mode});
    }
    cases.push_back({"--as=" + std::to_string(5760 * 1024), 0, "20000", debug_mode});
    cases.push_back({"failing malloc", 0, "20000", debug_mode});
  }
  for (const char* students : {"4000", "6000", "9000"}) {
    cases.push_back({"cgroup", 1, students, "0"});
  }
  for (const char* students : {"3000", "6000"}) {
    cases.push_back({"cgroup", 2, students, "1"});
  }
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit +
                 (c.limit == "cgroup" ? " of " + std::to_string(c.cgroup_mib) + " MiB" : "") +
                 ": " + c.students + " 10 " + c.debug_mode);
    // Into a file on tmpfs in the cgroups; elsewhere into a pipe, since a
    // shell would not start under these limits itself.
    const std::string out = memory.path() + "/out.txt";
    const bool into_file = c.limit == "cgroup" && c.debug_mode == std::string("1");
    Invocation run = printing_into(out, c.students);
    run.args[2] = c.debug_mode;
    if (!into_file) {
      run.launcher.clear();
    }
    Outcome result;
    if (c.limit == "cgroup") {
      const ScratchCgroup limited(name("tiny"));
      ASSERT_EQ(limited.reason(), "");
      ASSERT_EQ(set_limit(limited, c.cgroup_mib << 20), "");
      result = run_in(limited, run);
      EXPECT_EQ(oom_kills(limited.path()), 0);
    } else {
      if (c.limit == "failing malloc") {
        run.environment = {std::string("LD_PRELOAD=") + FAILING_MALLOC_LIBRARY,
                           "STUDENT_RANK_TEST_MALLOC_LIMIT=0"};
      } else {
        run.launcher = {"/usr/bin/prlimit", c.limit, "--"};
      }
      result = run_program(run);
      if (result.status == 127) {
        // The loader's own failure, before main.
        std::cout << "not started under " << c.limit << "\n";
        continue;
      }
    }
    ++started;
    ASSERT_TRUE(result.status == 0 || result.status == 1)
        << "status " << result.status << ": 134 is an abort, 137 a kill\n"
        << result.err;
    if (result.status == 1) {
      EXPECT_NE(result.err.find("not enough memory for " + std::string(c.students) + " students"),
                std::string::npos)
          << result.err;
    }
    if (into_file) {
      std::error_code ignored;
      if (result.status == 0) {
        EXPECT_TRUE(printed_whole(out, std::stoull(c.students)));
      } else {
        EXPECT_EQ(std::filesystem::file_size(out, ignored), 0U);
      }
      std::filesystem::remove(out, ignored);
    }
  }
  EXPECT_GT(started, 10) << "main should start under most of these limits";
}

// Under another allocator, or glibc's with its thresholds set by the
// environment, runs around the largest that fit 512 MiB are refused or
// complete, never killed.
TEST_F(CgroupLimit, OtherAllocatorsAndTunablesAreCountedNeverKilled) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes the place of the one tested here";
#endif
  struct Case {
    const char* name;
    std::string environment;
  };
  std::vector<Case> cases = {
      {"MALLOC_MMAP_THRESHOLD_=0", "MALLOC_MMAP_THRESHOLD_=0"},
      {"GLIBC_TUNABLES mmap_threshold=0", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=0"},
  };
  const std::string jemalloc = jemalloc_library();
  if (jemalloc.empty()) {
    std::cout << "jemalloc not tested: Debian's libjemalloc2 is not installed "
                 "(scripts/check installs it)\n";
  } else {
    cases.insert(cases.begin(), {"jemalloc", "LD_PRELOAD=" + jemalloc});
  }
  for (const Case& c : cases) {
    int completed = 0;
    // In 512 MiB glibc's heap holds about 4,600,000 students with 10 grades,
    // jemalloc 4,565,000.
    for (const char* students : {"4000000", "4568000", "4575000", "4590000"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + students + " 10 0");
      const ScratchCgroup limited(name("allocator"));
      ASSERT_EQ(limited.reason(), "");
      ASSERT_EQ(set_limit(limited, kLimit), "");
      Invocation run;
      run.args = {students, "10", "0"};
      run.environment = {c.environment};
      const Outcome result = run_in(limited, run);
      EXPECT_TRUE(result.status == 0 || result.status == 1)
          << "status " << result.status << ": 137 is a kill\n"
          << result.err;
      EXPECT_EQ(oom_kills(limited.path()), 0);
      completed += result.status == 0 ? 1 : 0;
    }
    EXPECT_GE(completed, 1) << c.name << ": the smaller runs fit";
  }
}

// A lock that its holder does not let go, a stopped run of the program
// (under another allocator, which keeps the lock for the whole run) or a
// process of another user that flocks the limit file, holds the next run
// up for the bound and no longer: it says that it waits, naming the cgroup,
// and is refused, with nothing on standard output and the profile written.
// The stopped run killed, the next goes at once.
TEST_F(CgroupLimit, ALockThatIsNotLetGoHoldsTheNextRunUpToTheBoundOnly) {
  const ScratchCgroup limited(name("held"));
  ASSERT_EQ(limited.reason(), "");
  ASSERT_EQ(set_limit(limited, kLimit), "");
  const std::string limit_file = limited.path() + "/" + hierarchy_.limit_file;
  const auto expect_waited_and_refused = [&](const char* holder) {
    SCOPED_TRACE(holder);
    Invocation run;
    run.args = {"1000", "10", "1"};
    // Ten times the bound: a wait without an end is killed as hung.
    const Outcome result =
        run_in(limited, run, 10 * static_cast<double>(kLockWait.most.count()) / 1000);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const long long bound = kLockWait.most.count() / 1000;
    EXPECT_EQ(result.err, "student_rank: waiting for another run's memory decision in cgroup " +
                              limited.path() + " (at most " + std::to_string(bound) +
                              " s)\nstudent_rank: not enough memory for 1000 students with 10 "
                              "grades\n");
    EXPECT_EQ(result.wrote_profile, kProfiled);
    EXPECT_GE(result.seconds, static_cast<double>(bound));
  };
  {
    const pid_t holder = foreign_holder(limit_file);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(wait_for_lock(limit_file));
    expect_waited_and_refused("a process of another user holds the lock");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
#ifdef STUDENT_RANK_SANITIZED
  std::cout << "a stopped run not tried: AddressSanitizer's allocator takes the place of the "
               "one that keeps the lock for the whole run\n";
  return;
#endif
  const std::string jemalloc = jemalloc_library();
  if (jemalloc.empty()) {
    std::cout << "a stopped run not tried: Debian's libjemalloc2 is not installed "
                 "(scripts/check installs it)\n";
    return;
  }
  Invocation long_run;
  long_run.args = {"4000000", "10", "0"};
  long_run.argv0 = "student_rank";
  long_run.environment = {"LD_PRELOAD=" + jemalloc};
  long_run.cgroup_procs = limited.path() + "/cgroup.procs";
  const std::string directory = std::filesystem::current_path().string();
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    exec_invocation(long_run, directory);
  }
  if (!wait_for_lock(limit_file)) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    FAIL() << "the run under jemalloc never took the lock";
  }
  kill(holder, SIGSTOP);
  expect_waited_and_refused("a stopped run holds the lock");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  Invocation next;
  next.args = {"1000", "10", "0"};
  const Outcome result = run_in(limited, next);
  EXPECT_EQ(result.status, 0);
  // Not a word of waiting, which a second's wait for a holder that was gone
  // would have brought.
  EXPECT_EQ(result.err, "");
}

// A cgroup directory that the run may search but not open (mode 0711, the
// run of another user) still has its limit read, and so its lock taken, on
// the limit file: two runs that fit only one at a time are never both
// accepted.
TEST_F(CgroupLimit, ACgroupThatTheRunCannotOpenIsLockedAllTheSame) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes more than glibc's for the same tables, "
                  "which the check counts";
#endif
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ScratchCgroup limited(name("searchable"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, kLimit), "");
    ASSERT_EQ(chmod(limited.path().c_str(), 0711), 0);
    // 3,000,000 students: 348 MB each.
    Invocation together;
    together.launcher = {"/bin/sh", "-c",
                         "\"$0\" 3000000 10 0 >/dev/null 2>&1 & p0=$!; "
                         "\"$0\" 3000000 10 0 >/dev/null 2>&1 & p1=$!; "
                         "wait $p0; echo $?; wait $p1; echo $?"};
    const NobodysPlace place;
    ASSERT_FALSE(place.program().empty()) << "no copy of the program for another user";
    const Outcome result = run_in(limited, as_nobody(together, place));
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream statuses(result.out);
    int completed = 0;
    for (int status = 0; statuses >> status;) {
      EXPECT_TRUE(status == 0 || status == 1) << "status " << status << ": 137 is a kill";
      completed += status == 0 ? 1 : 0;
    }
    EXPECT_EQ(oom_kills(limited.path()), 0);
    EXPECT_GE(completed, 1) << result.out;
  }
}

// A level that is there but whose limit the run cannot read (its directory
// of mode 0700, the run of another user) might hold the tightest limit, and
// its lock cannot be taken: the run is refused.
TEST_F(CgroupLimit, ALevelThatCannotBeReadRefuses) {
  const ScratchCgroup limited(name("unreadable"));
  ASSERT_EQ(limited.reason(), "");
  ASSERT_EQ(set_limit(limited, 256 << 20), "");
  ASSERT_EQ(chmod(limited.path().c_str(), 0700), 0);
  // 3,000,000 students take 348 MB, more than the limit.
  Invocation run;
  run.args = {"3000000", "10", "0"};
  const NobodysPlace place;
  ASSERT_FALSE(place.program().empty()) << "no copy of the program for another user";
  const Outcome result = run_in(limited, as_nobody(run, place));
  expect_refusal(result, 3000000, 10, place.program());
  EXPECT_EQ(oom_kills(limited.path()), 0);
}

// A mount table of thousands of lines, in a mount namespace of the run's
// own, takes the check no more memory than a short one: in a 2 MiB cgroup a
// run is refused or completes, and under an RLIMIT_DATA of 2 MiB a run of
// three students completes.
TEST_F(CgroupLimit, AMountTableOfThousandsOfLinesTakesTheCheckNoMoreMemory) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer maps gigabytes of shadow memory and cannot start under "
                  "these limits";
#endif
  const ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string mount_point = scratch.path() + "/" + std::string(200, 'm');
  std::filesystem::create_directories(mount_point);
  struct Case {
    std::uint64_t cgroup_limit;
    std::uint64_t data_limit;  // 0 for none
    const char* students;
    bool must_complete;
  };
  const std::vector<Case> cases = {
      {2 << 20, 0, "1000", false},
      {2 << 20, 0, "3", false},
      {kLimit, 2 << 20, "3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cgroup_limit >> 20) + " MiB cgroup, RLIMIT_DATA " +
                 std::to_string(c.data_limit) + ": " + c.students + " 10 1");
    const ScratchCgroup limited(name("mount_table"));
    ASSERT_EQ(limited.reason(), "");
    ASSERT_EQ(set_limit(limited, c.cgroup_limit), "");
    // The mounts are made, and the cgroup joined, by a launcher outside the
    // limit; the mounts go with the namespace.
    const std::string script =
        "import ctypes, os, resource, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "if libc.unshare(0x20000) != 0 or libc.mount(b'none', b'/', None, 16384 | (1 << 18), "
        "None) != 0:\n"
        "    sys.exit(3)\n"
        "for i in range(4000):\n"
        "    if libc.mount(b'none', b'" +
        mount_point +
        "', b'tmpfs', 0, b'size=4k') != 0:\n"
        "        sys.exit(3)\n"
        "if len(open('/proc/self/mountinfo').read().splitlines()) < 4000:\n"
        "    sys.exit(4)\n"
        "if " +
        std::to_string(c.data_limit) +
        ":\n"
        "    hard = resource.getrlimit(resource.RLIMIT_DATA)[1]\n"
        "    resource.setrlimit(resource.RLIMIT_DATA, (" +
        std::to_string(c.data_limit) +
        ", hard))\n"
        "open('" +
        limited.path() +
        "/cgroup.procs', 'w').write(str(os.getpid()))\n"
        "os.execv(sys.argv[1], ['student_rank'] + sys.argv[2:])\n";
    Invocation run;
    run.args = {c.students, "10", "1"};
    run.launcher = {"/usr/bin/python3", "-c", script};
    const Outcome result = run_program(run);
    if (result.status == 3) {
      GTEST_SKIP() << "cannot mount in a private mount namespace";
    }
    EXPECT_EQ(oom_kills(limited.path()), 0);
    if (result.status == 1 && !c.must_complete) {
      expect_refusal(result, std::stoi(c.students), 10);
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'),
              2 * (std::stoi(c.students) + 2));
  }
}

// Under another allocator (jemalloc), which keeps the lock for the whole
// run: rows longer than 16 grades counted at its size classes (100 grades,
// 400-byte rows in blocks of 448), a small limit, where the allocator's own
// mappings weigh most, and runs started together in one cgroup, one after
// another: refused or complete, never killed.
TEST_F(CgroupLimit, AnotherAllocatorsClassesBaseAndRunsTogetherAreNeverKilled) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes the place of the one tested here";
#endif
  const std::string jemalloc = jemalloc_library();
  if (jemalloc.empty()) {
    GTEST_SKIP() << "Debian's libjemalloc2 is not installed (scripts/check installs it)";
  }
  struct Case {
    const char* what;
    std::uint64_t limit;
    int runs;
    std::vector<const char*> students;
    const char* grades;
  };
  const std::vector<Case> cases = {
      // About 566,000 fit in 512 MiB; rows counted at their bytes, 633,000.
      {"rows of 100 grades", kLimit, 1, {"540000", "580000", "610000", "640000"}, "100"},
      // About 40,000 are accepted in 8 MiB.
      {"a small limit", 8 << 20, 1, {"20000", "35000", "40000", "45000"}, "10"},
      // 83 MB each in 128 MiB: one at a time.
      {"two runs together", 128 << 20, 2, {"700000", "700000", "700000"}, "10"},
  };
  for (const Case& c : cases) {
    int completed = 0;
    for (const char* students : c.students) {
      SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(c.runs) + " x " + students + " " +
                   c.grades + " 0");
      const ScratchCgroup limited(name("jemalloc"));
      ASSERT_EQ(limited.reason(), "");
      ASSERT_EQ(set_limit(limited, c.limit), "");
      std::string script;
      for (int run = 0; run < c.runs; ++run) {
        script += "LD_PRELOAD='" + jemalloc + "' \"$0\" " + std::string(students) + " " + c.grades +
                  " 0 >/dev/null 2>&1 & p" + std::to_string(run) + "=$!; ";
      }
      for (int run = 0; run < c.runs; ++run) {
        script += "wait $p" + std::to_string(run) + "; echo $?; ";
      }
      Invocation together;
      together.launcher = {"/bin/sh", "-c", script};
      const Outcome result = run_in(limited, together);
      ASSERT_EQ(result.status, 0) << result.err;
      std::istringstream statuses(result.out);
      for (int status = 0; statuses >> status;) {
        EXPECT_TRUE(status == 0 || status == 1) << "status " << status << ": 137 is a kill";
        completed += status == 0 ? 1 : 0;
      }
      EXPECT_EQ(oom_kills(limited.path()), 0);
    }
    EXPECT_GE(completed, 1) << c.what << ": the smaller runs fit";
  }
}

}  // namespace
