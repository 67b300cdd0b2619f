// Runs the shipped program under valgrind's memcheck: no invalid access, no
// use of an undefined value, and every block it allocates released.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "text.h"

namespace {

constexpr int kMemcheckFailure = 99;

// What the run wrote on standard error, split between valgrind's own lines
// ("==pid== ...") and the program's.
struct Report {
  std::string valgrind;
  std::string program;
};

Report split_report(const std::string& err) {
  Report report;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const bool from_valgrind = line.rfind("==", 0) == 0 && line.find("== ", 2) != std::string::npos;
    (from_valgrind ? report.valgrind : report.program) += line + "\n";
  }
  return report;
}

int count_lines(const std::string& text) {
  int lines = 0;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  return lines;
}

TEST(Memcheck, EveryKindOfRunIsCleanAndReleasesAllItAllocates) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    int out_lines;
    std::string err;
  };
  const std::string program = STUDENT_RANK_BINARY;
  const std::vector<Case> cases = {
      {"debug run", {"30", "5", "1"}, 0, 2 * (30 + 2), ""},
      {"run without printing", {"500", "20", "0"}, 0, 0, ""},
      {"no students", {"0", "5", "1"}, 0, 4, ""},
      {"no grades", {"4", "0", "1"}, 0, 2 * (4 + 2), ""},
      {"negative grade count", {"4", "-3", "1"}, 0, 2 * (4 + 2), ""},
      {"usage error", {"2", "3"}, 255, 1, ""},
      {"refusal",
       {"2147483647", "1048576", "0"},
       1,
       0,
       program + ": not enough memory for 2147483647 students with 1048576 grades\n"},
  };
  for (const Case& c : cases) {
    Invocation run;
    run.launcher = {VALGRIND_EXECUTABLE,
                    "--tool=memcheck",
                    "--leak-check=full",
                    "--show-leak-kinds=all",
                    "--errors-for-leak-kinds=definite,indirect,possible",
                    "--error-exitcode=" + std::to_string(kMemcheckFailure),
                    "--log-fd=2"};
    run.args = c.args;
    // The profiling runtime stops its SIGPROF timer at exit and puts back the
    // signal's previous action; valgrind can deliver a tick that was already
    // due after that, and the default action would end the run inside the
    // profile's writing. Started ignored, such a late tick is dropped.
    run.ignored_signals = {SIGPROF};
    const Outcome result = run_program(run);
    SCOPED_TRACE(c.name);
    const Report report = split_report(result.err);
    EXPECT_EQ(result.status, c.status) << report.valgrind;
    EXPECT_PRED_FORMAT2(holds, report.valgrind, "ERROR SUMMARY: 0 errors from 0 contexts");
    const bool all_freed =
        report.valgrind.find("All heap blocks were freed -- no leaks are possible") !=
        std::string::npos;
    const bool nothing_lost =
        report.valgrind.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos &&
        report.valgrind.find("indirectly lost: 0 bytes in 0 blocks") != std::string::npos &&
        report.valgrind.find("possibly lost: 0 bytes in 0 blocks") != std::string::npos;
    EXPECT_TRUE(all_freed || nothing_lost) << report.valgrind;
    EXPECT_EQ(report.program, c.err);
    EXPECT_EQ(count_lines(result.out), c.out_lines);
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

}  // namespace
