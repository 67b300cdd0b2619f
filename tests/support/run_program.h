// Runs the built student_rank as a child process and collects what it did.
#ifndef STUDENT_RANK_TESTS_RUN_PROGRAM_H
#define STUDENT_RANK_TESTS_RUN_PROGRAM_H

#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

// Whether the program is built for gprof: every run that returns from main
// then leaves gmon.out.
#ifdef STUDENT_RANK_PROFILED
inline constexpr bool kProfiled = true;
#else
inline constexpr bool kProfiled = false;
#endif

enum class Output { kPipe, kFull, kClosed };

constexpr int kCannotJoinCgroup = 125;

struct Invocation {
  // Arguments after the program name.
  std::vector<std::string> args;
  // Element 0 of argv; unset runs the binary under its own path.
  const char* argv0 = nullptr;
  // With no argv at all (argc of 0); args and argv0 are then ignored.
  bool empty_argv = false;
  // A calendar clock fixed at this many seconds, or the real clock when < 0.
  long long fixed_time = -1;
  // Where standard output goes.
  Output output = Output::kPipe;
  // Address-space cap in bytes (RLIM_INFINITY for none).
  rlim_t address_space = RLIM_INFINITY;
  // File-size cap in bytes, as `ulimit -f` sets it (RLIM_INFINITY for none).
  rlim_t file_size = RLIM_INFINITY;
  // Working directory; empty for a new temporary directory.
  std::string directory;
  // With Output::kPipe, standard output is read up to this many lines and its
  // pipe then closed, as `| head -n N` does; 0 reads it all.
  std::size_t out_lines = 0;
  // Signals that the process starts with ignored; every other signal starts
  // with its default action, whatever the test process does with it.
  std::vector<int> ignored_signals;
  // A command that runs the program, such as valgrind with its options: the
  // program's path and `args` follow it, and argv0 is ignored.
  std::vector<std::string> launcher;
  // The executable to run instead of student_rank (with launcher, too).
  std::string binary = STUDENT_RANK_BINARY;
  // A cgroup.procs file that the child writes its own pid into before exec,
  // so that the run starts in that cgroup; empty for none. A child that
  // cannot join it ends with status kCannotJoinCgroup.
  std::string cgroup_procs;
  // NAME=value entries added to the environment (after those of fixed_time).
  std::vector<std::string> environment;
  // Seconds after which the process is killed (SIGKILL) as hung.
  double time_limit = 120;
};

struct Outcome {
  // The exit status, or 128 + the signal number that ended the process.
  int status = -1;
  std::string out;
  std::string err;
  // Whether the run left gmon.out in its working directory.
  bool wrote_profile = false;
  double seconds = 0;
  // The most memory that the process had resident at once, in KiB.
  long max_rss_kib = 0;
  // Whether the process outlived time_limit and was killed.
  bool timed_out = false;
};

Outcome run_program(const Invocation& invocation);

// In a child just forked, with its standard streams in place: starts the
// program as run_program does (in `directory`, with the invocation's
// signals, environment, cgroup and limits). Never returns.
[[noreturn]] void exec_invocation(const Invocation& invocation, const std::string& directory);

// Expects of a run that it refused the tables of `students` by `grades` as
// too large: status 1, nothing on standard output, the one line that says
// so on standard error, and (as every return from main) the profile.
// `program` is the name that the run was given as element 0 of argv.
void expect_refusal(const Outcome& result, int students, int grades,
                    const std::string& program = "student_rank");

// Shorthand for a plain run with a fixed clock.
Outcome run_args(const std::vector<std::string>& args, long long fixed_time = 1700000000);

#endif  // STUDENT_RANK_TESTS_RUN_PROGRAM_H
