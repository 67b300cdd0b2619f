// The lock that runs sharing a cgroup's limit take, on files of a scratch
// directory in place of the limit files: all or nothing whatever the order,
// a wait that sleeps, speaks once and ends, and a holder's end that lets the
// next go.
#include "memory/cgroup_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

class CgroupLock : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "cgroup_lock.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    for (const char* name : {"a", "b"}) {
      const std::string path = directory_ + "/" + name;
      const int file = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      close(file);
    }
  }
  void TearDown() override {
    std::filesystem::remove_all(directory_);
  }

  // Locks on the files `names` of the scratch directory, each opened anew as
  // a run opens its limit files.
  CgroupLocks locks_on(const std::vector<std::string>& names) const {
    CgroupLocks locks;
    for (const std::string& name : names) {
      locks.files.push_back(open((directory_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      locks.cgroups.push_back(name);
    }
    return locks;
  }

  // A descriptor of `name` that holds its lock, as another process's would.
  int held(const std::string& name) const {
    const int file = open((directory_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(file, LOCK_EX | LOCK_NB), 0);
    return file;
  }

  std::string directory_;
};

// The CPU time that this process's ended children took, in seconds.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(CgroupLock, RunsLockingInOppositeOrdersNeverWaitForEachOther) {
  // Two processes take [a, b] and [b, a] over and over, each holding both for
  // a moment. Runs that held one lock while waiting for the other would meet
  // in a wait that only the bound ends; none may give up.
  constexpr int kRounds = 200;
  std::vector<pid_t> children;
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a"}}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int round = 0; round < kRounds; ++round) {
        CgroupLocks locks = locks_on(order);
        if (!lock_cgroups(&locks, "student_rank", {milliseconds(60000), milliseconds(5000)})) {
          _exit(1);
        }
        usleep(200);
        release_cgroups(&locks);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run gave up waiting";
  }
}

TEST_F(CgroupLock, AWaitSleepsSpeaksOnceAndEndsHoldingNothing) {
  const int holder = held("b");
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const double cpu_before = children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(holder);  // the holder's descriptor is the test's alone
    dup2(err[1], STDERR_FILENO);
    CgroupLocks locks = locks_on({"a", "b"});
    const bool taken =
        lock_cgroups(&locks, "student_rank", {milliseconds(300), milliseconds(1500)});
    // Holding nothing after giving up: "a" is free for anyone.
    CgroupLocks other = locks_on({"a"});
    const bool a_free = flock(other.files[0], LOCK_EX | LOCK_NB) == 0;
    _exit(!taken && a_free ? 0 : 1);
  }
  close(err[1]);
  // While it waits for "b" it holds nothing: "a" is free for anyone, so that
  // a run that holds "b" and waits for "a" never waits for it.
  usleep(700 * 1000);
  // (A few tries, since the run takes "a" for an instant at each of its.)
  const int a = open((directory_ + "/a").c_str(), O_RDONLY | O_CLOEXEC);
  bool a_free_while_waiting = false;
  for (int attempt = 0; attempt < 5 && !a_free_while_waiting; ++attempt) {
    a_free_while_waiting = flock(a, LOCK_EX | LOCK_NB) == 0;
    usleep(1000);
  }
  close(a);
  // A wait without an end is ended here, by letting "b" go, long after the
  // bound: the run then takes both and fails the test.
  int status = 0;
  for (int tick = 0; tick < 200 && waitpid(child, &status, WNOHANG) == 0; ++tick) {
    usleep(100 * 1000);
  }
  close(holder);
  waitpid(child, &status, 0);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = children_cpu_seconds() - cpu_before;
  std::string said;
  char buffer[512];
  for (ssize_t got = 0; (got = read(err[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(err[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "gave up holding something, or took a lock that another holds";
  EXPECT_TRUE(a_free_while_waiting);
  EXPECT_GE(waited, 1.5);
  EXPECT_EQ(said,
            "student_rank: waiting for another run's memory decision in cgroup b (at most 1 s)\n");
  // Over a second and a half of waiting, a run that tried again without
  // sleeping would take most of it on the CPU.
  EXPECT_LT(cpu, 0.15) << "of " << waited << " s waited";
}

TEST_F(CgroupLock, AStoppedHolderKilledLetsTheWaitingRunGo) {
  // A run stopped while it holds the lock, then killed while the next one
  // waits: its descriptor goes at its end, and the lock with it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    CgroupLocks locks = locks_on({"a"});
    const char byte = lock_cgroups(&locks, "student_rank") ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) {
      _exit(1);
    }
    raise(SIGSTOP);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  close(ready[0]);
  close(ready[1]);
  const pid_t killer = fork();
  ASSERT_GE(killer, 0);
  if (killer == 0) {
    usleep(300 * 1000);
    kill(holder, SIGKILL);
    _exit(0);
  }
  CgroupLocks locks = locks_on({"b", "a"});
  const auto start = std::chrono::steady_clock::now();
  const bool taken =
      lock_cgroups(&locks, "student_rank", {milliseconds(60000), milliseconds(60000)});
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  release_cgroups(&locks);
  waitpid(killer, nullptr, 0);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(taken);
  // Far inside the minute that the bound allows: the wait ended with the
  // holder, not with the bound.
  EXPECT_LT(waited, 30.0);
}

}  // namespace
