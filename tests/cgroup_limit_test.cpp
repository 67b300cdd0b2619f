// Runs the program in memory cgroups of the test's own, made below the test
// process's memory cgroup and removed afterwards: under the limit of a
// container (docker run -m, a Kubernetes limit, MemoryMax=) the program
// refuses with its message instead of being killed by the kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory_limit.h"
#include "run_program.h"

namespace {

constexpr std::uint64_t kLimit = 512ULL << 20;

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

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

// The hierarchy to work in, or the reason why there is none.
std::string find_hierarchy(Hierarchy* hierarchy) {
  const std::string proc_cgroup = read_text("/proc/self/cgroup");
  const std::string mountinfo = read_text("/proc/self/mountinfo");
  const CgroupPlace v1 = find_cgroup(proc_cgroup, mountinfo, CgroupVersion::kV1, "");
  if (!v1.directory.empty() &&
      access((v1.directory + "/memory.limit_in_bytes").c_str(), W_OK) == 0 &&
      access(v1.directory.c_str(), W_OK) == 0) {
    *hierarchy = {CgroupVersion::kV1, v1.directory, "memory.limit_in_bytes"};
    return "";
  }
  const CgroupPlace v2 = find_cgroup(proc_cgroup, mountinfo, CgroupVersion::kV2, "");
  if (v2.directory.empty()) {
    return "no memory cgroup (v1 or v2) is mounted for this process";
  }
  if (read_text(v2.directory + "/cgroup.controllers").find("memory") == std::string::npos) {
    return "the memory controller is not available in " + v2.directory;
  }
  if (read_text(v2.directory + "/cgroup.subtree_control").find("memory") == std::string::npos) {
    // cgroup v2 enables a controller for the children only of a cgroup that
    // holds no process itself, which the test process's own cgroup does.
    const std::string failed = write_text(v2.directory + "/cgroup.subtree_control", "+memory");
    if (!failed.empty()) {
      return "the memory controller cannot be enabled below " + v2.directory + " (" + failed + ")";
    }
  }
  if (access(v2.directory.c_str(), W_OK) != 0) {
    return v2.directory + " is not writable";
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
    // for a moment.
    for (int attempt = 0; made_ && attempt < 50 && rmdir(path_.c_str()) != 0; ++attempt) {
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

struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;
};

const std::vector<Case> kCases = {
    {{"20000000", "10", "0"},
     1,
     "student_rank: not enough memory for 20000000 students with 10 grades\n"},
    {{"8000000", "10", "1"},
     1,
     "student_rank: not enough memory for 8000000 students with 10 grades\n"},
    {{"1000000", "10", "0"}, 0, ""},
};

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

  // Runs every case in `cgroup`, under a 512 MiB limit on it or an ancestor.
  void run_cases(const ScratchCgroup& cgroup) const {
    for (const Case& c : kCases) {
      Invocation run;
      run.args = c.args;
      run.argv0 = "student_rank";
      run.cgroup_procs = cgroup.path() + "/cgroup.procs";
      run.time_limit = 60;
      const Outcome result = run_program(run);
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
      ASSERT_NE(result.status, kCannotJoinCgroup) << "could not join " << cgroup.path();
      EXPECT_EQ(result.status, c.status) << "128 + 9 is the kernel's out-of-memory kill";
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.wrote_profile, kProfiled);
      if (c.status != 0) {
        // At once, before any table is built. (A run that fits takes as long
        // as it takes: 2 s for a million students here, more when sanitized.)
        EXPECT_LT(result.seconds, 5.0);
      }
    }
  }

  Hierarchy hierarchy_;
};

TEST_F(CgroupLimit, RefusesWhatItsLimitCannotHoldAndRunsTheRest) {
  const ScratchCgroup limited(name("limited"));
  ASSERT_EQ(limited.reason(), "");
  ASSERT_EQ(write_text(limited.path() + "/" + hierarchy_.limit_file, std::to_string(kLimit)), "");
  run_cases(limited);
}

TEST_F(CgroupLimit, RefusesUnderALimitOnTheParentCgroup) {
  const ScratchCgroup parent(name("parent"));
  ASSERT_EQ(parent.reason(), "");
  ASSERT_EQ(write_text(parent.path() + "/" + hierarchy_.limit_file, std::to_string(kLimit)), "");
  if (hierarchy_.version == CgroupVersion::kV2) {
    ASSERT_EQ(write_text(parent.path() + "/cgroup.subtree_control", "+memory"), "");
  }
  const ScratchCgroup child(parent.path() + "/unlimited");
  ASSERT_EQ(child.reason(), "");
  run_cases(child);
}

}  // namespace
