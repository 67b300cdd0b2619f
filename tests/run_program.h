// Runs the built student_rank as a child process and collects what it did.
#ifndef STUDENT_RANK_TESTS_RUN_PROGRAM_H
#define STUDENT_RANK_TESTS_RUN_PROGRAM_H

#include <sys/resource.h>
#include <string>
#include <vector>

enum class Output { kPipe, kFull, kClosed };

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
  // Working directory; empty for a new temporary directory.
  std::string directory;
};

struct Outcome {
  // The exit status, or 128 + the signal number that ended the process.
  int status = -1;
  std::string out;
  std::string err;
  // Whether the run left gmon.out in its working directory.
  bool wrote_profile = false;
  double seconds = 0;
};

Outcome run_program(const Invocation& invocation);

// Shorthand for a plain run with a fixed clock.
Outcome run_args(const std::vector<std::string>& args, long long fixed_time = 1700000000);

#endif  // STUDENT_RANK_TESTS_RUN_PROGRAM_H
