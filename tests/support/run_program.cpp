/*
 * Starts a program as a child under given conditions and turns what it did into an Outcome.
 * run_program forks; the child puts its streams in place and goes on to exec_invocation, which
 * sets up signals, environment, cgroup and limits and then becomes the program. The parent polls
 * the two pipes until both have ended or the deadline has passed, then reaps the child for its
 * status and memory use. exec_invocation does not deal with the pipes, so a harness that wires the
 * streams its own way can call it too.
 */
#include "run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kept_output.h"

namespace {

std::string make_directory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "student_rank_run.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return pattern;
}

[[noreturn]] void exec_child(const Invocation& invocation, const std::string& directory, int out_fd,
                             int err_fd) {
  switch (invocation.output) {
    case Output::kPipe:
      dup2(out_fd, STDOUT_FILENO);
      break;
    case Output::kFull: {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, STDOUT_FILENO);
      break;
    }
    case Output::kClosed:
      close(STDOUT_FILENO);
      break;
  }
  // Standard error keeps its pipe in all three cases, so that a complaint about a full or closed
  // standard output is still collected.
  dup2(err_fd, STDERR_FILENO);
  exec_invocation(invocation, directory);
}

}  // namespace

void exec_invocation(const Invocation& invocation, const std::string& directory) {
  // Failures from here on end in _exit, not exit: the child is a copy of the test process and must
  // not flush its buffers or run its exit handlers. The status tells the step: 126 the directory,
  // 127 the exec.
  if (chdir(directory.c_str()) != 0) {
    _exit(126);
  }
  // Ignored signals and the blocked mask survive exec: start from a clean
  // slate, so that a run does not depend on how the test runner was started.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    const bool ignored =
        std::find(invocation.ignored_signals.begin(), invocation.ignored_signals.end(),
                  signal_number) != invocation.ignored_signals.end();
    std::signal(signal_number, ignored ? SIG_IGN : SIG_DFL);
  }
  if (invocation.fixed_time >= 0) {
    setenv("LD_PRELOAD", FIXED_CLOCK_LIBRARY, 1);
    setenv("STUDENT_RANK_TEST_TIME", std::to_string(invocation.fixed_time).c_str(), 1);
    // A sanitized program wants its runtime first; the clock library is harmless before it.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  }
  // putenv keeps the pointer and makes no copy; the strings belong to the invocation, which lives
  // until exec. Coming after the clock's variables, an entry of the same name replaces them.
  for (const std::string& entry : invocation.environment) {
    putenv(const_cast<char*>(entry.c_str()));
  }
  // The pid stays the same across exec, so joining here puts the program in the cgroup from its
  // start.
  if (!invocation.cgroup_procs.empty()) {
    const int procs = open(invocation.cgroup_procs.c_str(), O_WRONLY);
    const std::string pid = std::to_string(getpid());
    if (procs < 0 || write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()) ||
        close(procs) != 0) {
      _exit(kCannotJoinCgroup);
    }
  }
  // Hard and soft limit are both lowered, so that an unprivileged program cannot raise it again;
  // limits survive exec.
  if (invocation.address_space != RLIM_INFINITY) {
    const rlimit cap{invocation.address_space, invocation.address_space};
    setrlimit(RLIMIT_AS, &cap);
  }
  if (invocation.file_size != RLIM_INFINITY) {
    const rlimit cap{invocation.file_size, invocation.file_size};
    setrlimit(RLIMIT_FSIZE, &cap);
  }
  std::vector<char*> argv;
  for (const std::string& word : invocation.launcher) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  // With a launcher of valgrind -q and args 3 4, argv becomes valgrind, -q, the binary's path, 3,
  // 4. With empty_argv and no launcher, just the closing null remains.
  if (!invocation.launcher.empty()) {
    argv.push_back(const_cast<char*>(invocation.binary.c_str()));
  } else if (!invocation.empty_argv) {
    argv.push_back(const_cast<char*>(invocation.argv0 != nullptr ? invocation.argv0
                                                                 : invocation.binary.c_str()));
  }
  if (!invocation.launcher.empty() || !invocation.empty_argv) {
    for (const std::string& arg : invocation.args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
  }
  argv.push_back(nullptr);
  if (invocation.launcher.empty()) {
    execv(invocation.binary.c_str(), argv.data());
  } else {
    execvp(argv[0], argv.data());
  }
  _exit(127);
}

namespace {

// Where the `lines`-th newline of `text` ends, or npos if it has fewer.
std::size_t end_of_lines(const std::string& text, std::size_t lines) {
  // For "a\nb\nc" and 2 lines, end goes 0, 2, 4: the length of the text up to and including the
  // second newline, ready for resize.
  std::size_t end = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    const std::size_t newline = text.find('\n', end);
    if (newline == std::string::npos) {
      return std::string::npos;
    }
    end = newline + 1;
  }
  return end;
}

}  // namespace

Outcome run_program(const Invocation& invocation) {
  const std::string directory =
      invocation.directory.empty() ? make_directory() : invocation.directory;
  // A profile left by an earlier run in the same directory would otherwise be taken for this
  // run's.
  std::filesystem::remove(std::filesystem::path(directory) / "gmon.out");
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe(out.data()) != 0 || pipe(err.data()) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    close(out[0]);
    close(err[0]);
    exec_child(invocation, directory, out[1], err[1]);
  }
  // A pipe reads as ended only when its last write end is closed, so the parent must give up its
  // own copies.
  close(out[1]);
  close(err[1]);

  Outcome result;
  std::array<pollfd, 2> streams{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto deadline = start + std::chrono::duration<double>(invocation.time_limit);
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(child, SIGKILL);
      result.timed_out = true;
      for (pollfd& stream : streams) {
        if (stream.fd >= 0) {
          close(stream.fd);
        }
      }
      break;
    }
    if (poll(streams.data(), streams.size(), static_cast<int>(left.count())) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // poll skips a negative descriptor, which is how a stream closed earlier drops out. A
      // hang-up without data also sets revents, and read then returns 0.
      if (streams[i].fd < 0 || streams[i].revents == 0) {
        continue;
      }
      std::array<char, 65536> buffer{};
      const ssize_t got = read(streams[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      }
      const bool enough = i == 0 && invocation.out_lines > 0 &&
                          end_of_lines(result.out, invocation.out_lines) != std::string::npos;
      if (enough) {
        // What a reader that stops early would have seen; the rest is unread.
        result.out.resize(end_of_lines(result.out, invocation.out_lines));
      }
      if (got <= 0 || enough) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  int wait_status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where getrusage would mix in children reaped earlier.
  // Linux counts ru_maxrss in KiB. A child that SIGKILL ended comes out as status 128 + 9 = 137.
  wait4(child, &wait_status, 0, &usage);
  result.max_rss_kib = usage.ru_maxrss;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.wrote_profile = std::filesystem::exists(std::filesystem::path(directory) / "gmon.out");
  if (invocation.directory.empty()) {
    std::filesystem::remove_all(directory);
  }
  keep_output(invocation, result);
  return result;
}

Outcome run_args(const std::vector<std::string>& args, long long fixed_time) {
  Invocation invocation;
  invocation.args = args;
  invocation.fixed_time = fixed_time;
  return run_program(invocation);
}

void expect_refusal(const Outcome& result, int students, int grades, const std::string& program) {
  EXPECT_EQ(result.status, 1) << "128 + 9 is the kernel's out-of-memory kill";
  EXPECT_EQ(result.out, "");
  // Counts of 1 and 5 make the line end in "1 student with 5 grades"; 0 takes the plural too.
  const auto counted = [](int count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
  };
  EXPECT_EQ(result.err, program + ": not enough memory for " + counted(students, "student") +
                            " with " + counted(grades, "grade") + "\n");
  EXPECT_EQ(result.wrote_profile, kProfiled);
}
