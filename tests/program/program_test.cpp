// Runs the built program and checks its bytes, status and profile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory.h"
#include "oracles.h"
#include "run_program.h"

namespace {

const std::string kSeparator = kSeparatorLine;
const std::string kUsageTail =
    " <number of student> <number of grade per student> <debug mode : 0|1>\n";

using Grades = std::vector<std::vector<int>>;  // [student][grade position]

// The whole debug output of a run seeded with `seed`: the grades drawn row
// by row, then their ranks, grade position by grade position.
std::string expected_debug_output(unsigned seed, int students, int grades) {
  const auto rows = static_cast<std::size_t>(std::max(students, 0));
  const auto cells = static_cast<std::size_t>(std::max(grades, 0));
  const std::vector<int> drawn = grades_after_seed(seed, static_cast<int>(rows * cells));
  Grades grade_table(rows);
  Grades rank_table(rows);
  for (std::size_t s = 0; s < rows; ++s) {
    grade_table[s].assign(drawn.begin() + static_cast<std::ptrdiff_t>(s * cells),
                          drawn.begin() + static_cast<std::ptrdiff_t>((s + 1) * cells));
    rank_table[s].resize(cells);
  }
  for (std::size_t g = 0; g < cells; ++g) {
    std::vector<int> column;
    for (const auto& row : grade_table) {
      column.push_back(row[g]);
    }
    const std::vector<int> ranks = oracle_ranks(column);
    for (std::size_t s = 0; s < rows; ++s) {
      rank_table[s][g] = ranks[s];
    }
  }
  return printf_table(grade_table, 0) + printf_table(rank_table, static_cast<int>(rows));
}

TEST(Program, WrongArgumentCountPrintsUsageAndEndsWith255) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool empty_argv;
    std::string out;
  };
  const std::string usage = "Usage : ./ranker" + kUsageTail;
  const std::vector<Case> cases = {
      {"no argument", {}, false, usage},
      {"one", {"2"}, false, usage},
      {"two", {"2", "3"}, false, usage},
      {"four", {"2", "3", "1", "4"}, false, usage},
      {"five", {"2", "3", "1", "4", "5"}, false, usage},
      // No options: each of these is one argument of three.
      {"--help", {"--help"}, false, usage},
      {"-h", {"-h"}, false, usage},
      {"--version", {"--version"}, false, usage},
      // Linux hands a process started with no argv at all an empty name.
      {"empty argument vector", {}, true, "Usage : " + kUsageTail},
  };
  for (const Case& c : cases) {
    Invocation run;
    run.args = c.args;
    run.argv0 = "./ranker";
    run.empty_argv = c.empty_argv;
    const Outcome result = run_program(run);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

struct BytesCase {
  std::vector<std::string> args;
  std::string want;
};

TEST(Program, PrintsExactBytesWhereTheClockDoesNotMatter) {
  const std::string empty_rows = printf_table({{}, {}}, 0) + printf_table({{}, {}}, 2);
  const std::string four_separators = kSeparator + kSeparator + kSeparator + kSeparator;
  const std::vector<BytesCase> cases = {
      {{"2", "3", "0"}, ""},
      {{"2", "3", "-0"}, ""},
      {{"2", "3", "abc"}, ""},
      {{"2", "3", "0x1"}, ""},
      {{"2", "3", ""}, ""},
      {{"0", "3", "1"}, four_separators},
      {{"-4", "3", "1"}, four_separators},
      {{"abc", "3", "1"}, four_separators},
      {{"", "3", "1"}, four_separators},
      {{"-2147483648", "3", "1"}, four_separators},
      {{"2", "0", "1"}, empty_rows},
      {{"2", "-3", "1"}, empty_rows},
      {{"2", "x", "1"}, empty_rows},
      {{"2", "-99999999999", "1"}, empty_rows},
  };
  for (const BytesCase& c : cases) {
    const Outcome result = run_args(c.args, -1);
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.want);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

struct SeededCase {
  std::vector<std::string> args;
  int students;
  int grades;
};

TEST(Program, PrintsTheGradesOfTheClockSecondAndTheirRanks) {
  const long long second = 1700000000;
  const std::vector<SeededCase> cases = {
      {{"2", "3", "1"}, 2, 3},      {{"1", "4", "1"}, 1, 4},       {{"7", "5", "2"}, 7, 5},
      {{"3x", "2", "-1"}, 3, 2},    {{"2.9", "2", "+1"}, 2, 2},    {{" 4", "\t3", "1x"}, 4, 3},
      {{"40", "20", " 1"}, 40, 20}, {{"1001", "3", "1"}, 1001, 3},
  };
  for (const SeededCase& c : cases) {
    const Outcome result = run_args(c.args, second);
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              expected_debug_output(static_cast<unsigned>(second), c.students, c.grades));
    EXPECT_EQ(result.err, "");
  }
}

// On the real clock: two runs started within one second print the same
// tables, the grades that its second seeds and their ranks. Each pair starts
// as a second turns, so that it has the whole second, and pairs are tried
// for a minute, however slow the runs are under load.
TEST(Program, RunsInTheSameSecondDrawTheSameGrades) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::time_t last = std::time(nullptr); std::time(nullptr) == last;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::time_t before = std::time(nullptr);
    const Outcome first = run_args({"300", "6", "1"}, -1);
    const Outcome second = run_args({"300", "6", "1"}, -1);
    if (std::time(nullptr) != before) {
      continue;  // the second turned between the runs
    }
    const std::string want = expected_debug_output(static_cast<unsigned>(before), 300, 6);
    for (const Outcome* run : {&first, &second}) {
      EXPECT_EQ(run->status, 0);
      EXPECT_EQ(run->out, want);
      EXPECT_EQ(run->err, "");
    }
    return;
  }
  FAIL() << "never managed two runs within one second in a minute of trying";
}

TEST(Program, RefusesTablesBeyondAnyMachineAtOnce) {
  // Two tables of 2^31 rows of 4 MiB: 16 PiB, beyond what 52-bit physical
  // addresses reach; 2^31 rows of 2^31 cells cannot even be sized.
  const std::vector<std::vector<std::string>> vectors = {{"2147483647", "1048576", "0"},
                                                         {"2147483647", "2147483647", "0"},
                                                         {"99999999999", "1048576", "1"}};
  for (const auto& args : vectors) {
    Invocation run;
    run.args = args;
    run.argv0 = "student_rank";
    const Outcome result = run_program(run);
    SCOPED_TRACE(args[0] + " " + args[1]);
    expect_refusal(result, 2147483647, std::stoi(args[1]));
    // At once, before any table is built: no more resident than a run of
    // empty tables (a few MiB, sanitized too), whatever the machine's speed.
    EXPECT_LT(result.max_rss_kib, 16 * 1024);
  }
}

TEST(Program, RefusesAtOnceUnderAnAddressSpaceLimit) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer cannot start under an address-space cap";
#endif
  // `ulimit -v 65536`: about 180 MB of tables in a 64 MiB address space.
  for (const char* debug : {"0", "1"}) {
    Invocation run;
    run.args = {"200000", "100", debug};
    run.argv0 = "student_rank";
    run.address_space = 64 << 20;
    const Outcome result = run_program(run);
    SCOPED_TRACE(debug);
    expect_refusal(result, 200000, 100);
    // Refused before the tables were built, not when the allocator failed.
    EXPECT_LT(result.max_rss_kib, 16 * 1024);
  }
}

// Address spaces from the least in which the program loads up: every run
// completes or refuses with the memory line, none aborts (134) on an
// allocation that failed before the tables were built.
TEST(Program, NoSmallAddressSpaceAborts) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer cannot start under an address-space cap";
#endif
  for (rlim_t quarters = 24; quarters <= 48; ++quarters) {
    for (const char* students : {"3", "20000"}) {
      Invocation run;
      run.args = {students, "10", "1"};
      run.argv0 = "student_rank";
      run.address_space = quarters << 18;
      const Outcome result = run_program(run);
      SCOPED_TRACE(std::string(students) + " 10 1 in " + std::to_string(quarters / 4.0) + " MiB");
      if (result.status == 0) {
        EXPECT_EQ(result.err, "");
      } else {
        expect_refusal(result, std::stoi(students), 10);
      }
    }
  }
}

// The same beside a mountinfo of over 1.5 MB (a mount point of 3000 bytes,
// mounted over 520 times in a mount namespace of the run's own), which the
// memory check reads whole: the allocations that fail are then the check's,
// and a check that runs out of memory answers that the tables do not fit.
// Tables of a gigabyte are refused under every cap; small ones run or are
// refused; no run aborts.
TEST(Program, NoSmallAddressSpaceAbortsBesideAMountinfoOfMegabytes) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer cannot start under an address-space cap";
#endif
  if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "no unshare and prlimit (util-linux)";
  }
  const std::string directory =
      std::filesystem::current_path().string() + "/mountinfo." + std::to_string(getpid());
  std::string mount_point = directory;
  for (int level = 0; level < 12; ++level) {
    mount_point += "/" + std::string(250, 'm');
  }
  std::filesystem::create_directories(mount_point);
  std::string limits;
  for (int quarters = 24; quarters <= 48; ++quarters) {
    limits += " " + std::to_string(quarters << 18);
  }
  // Per run one line, after the mounts: the cap and the students, the
  // status, whether the run left its profile, and its standard error.
  const std::string script =
      "i=0; while [ $i -lt 520 ]; do mount -t tmpfs -o size=4k none '" + mount_point +
      "' || exit 3; i=$((i + 1)); done; [ $(wc -c < /proc/self/mountinfo) -gt 1500000 ] || "
      "exit 4; for limit in" +
      limits +
      "; do for students in 1000000 20000; do rm -f gmon.out; "
      "/usr/bin/prlimit --as=$limit \"$0\" $students 10 1 > /dev/null 2> err; status=$?; "
      "[ -f gmon.out ] && profile=1 || profile=0; "
      "echo \"$limit $students|$status|$profile|$(cat err)\"; done; done";
  Invocation run;
  run.launcher = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script};
  run.binary = STUDENT_RANK_BINARY;
  run.directory = directory;
  const Outcome result = run_program(run);
  std::filesystem::remove_all(directory);
  if (result.status == 3 || result.err.find("unshare:") == 0) {
    GTEST_SKIP() << "cannot mount in a private mount namespace: " << result.err;
  }
  ASSERT_EQ(result.status, 0) << result.err;
  std::size_t runs = 0;
  for (std::size_t start = 0; start < result.out.size(); ++runs) {
    const std::size_t end = result.out.find('\n', start);
    const std::string line = result.out.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(line);
    const std::size_t first = line.find('|');
    const std::size_t second = line.find('|', first + 1);
    const std::size_t third = line.find('|', second + 1);
    ASSERT_NE(third, std::string::npos);
    const int students = std::stoi(line.substr(line.find(' ') + 1, first));
    Outcome ran;
    ran.status = std::stoi(line.substr(first + 1, second - first - 1));
    ran.wrote_profile = line.substr(second + 1, third - second - 1) == "1";
    ran.err = line.substr(third + 1);
    ran.err += ran.err.empty() ? "" : "\n";
    EXPECT_NE(ran.status, 128 + SIGABRT) << "aborted";
    if (students == 20000 && ran.status == 0) {
      EXPECT_EQ(ran.err, "");
      EXPECT_EQ(ran.wrote_profile, kProfiled);
    } else {
      expect_refusal(ran, students, 10, STUDENT_RANK_BINARY);
    }
  }
  EXPECT_EQ(runs, 50U);
}

TEST(Program, RefusesWhenTheAllocatorRunsOut) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes the place of the one preloaded";
#endif
  // The allocator gives out so many bytes and then nothing, while the memory
  // check sees the whole machine. 32 MiB: the check's taking of the tables'
  // memory ahead fails. A mebibyte above what the check counts: the check
  // passes, having taken the tables' memory once, and the allocator runs out
  // while the tables are built, partway through the grade table, through
  // the rank table or at the pointer arrays.
  struct Case {
    std::vector<std::string> args;
    bool past_the_check;
  };
  const std::vector<Case> cases = {
      {{"200000", "100", "0"}, false}, {{"200000", "100", "1"}, false},
      {{"60000", "100", "1"}, false},  {{"5000000", "0", "1"}, false},
      {{"200000", "100", "0"}, true},  {{"60000", "100", "1"}, true},
      {{"5000000", "0", "0"}, true},   {{"100", "100000", "0"}, true},
  };
  for (const Case& c : cases) {
    Invocation run;
    run.args = c.args;
    run.argv0 = "student_rank";
    const int students = std::stoi(c.args[0]);
    const int grades = std::stoi(c.args[1]);
    const std::uint64_t limit =
        c.past_the_check ? tables_memory_needed(students, grades) + (1 << 20) : 32 << 20;
    run.environment = {std::string("LD_PRELOAD=") + FAILING_MALLOC_LIBRARY,
                       "STUDENT_RANK_TEST_MALLOC_LIMIT=" + std::to_string(limit)};
    const Outcome result = run_program(run);
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] +
                 (c.past_the_check ? ", past the check" : ", at the check"));
    expect_refusal(result, students, grades);
  }
}

TEST(Program, LostOutputIsAWriteError) {
  struct Case {
    Output output;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> environment = {};
  };
  const std::string full = "student_rank: write error: No space left on device\n";
  // A device whose write takes no byte and sets no errno: a write error all
  // the same, with a reason of its own rather than whatever errno held.
  const std::vector<std::string> writes_nothing = {std::string("LD_PRELOAD=") + WRITE_PROBE_LIBRARY,
                                                   "STUDENT_RANK_TEST_WRITE=zero",
                                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  const std::string closed = "student_rank: write error: Bad file descriptor\n";
  const std::vector<Case> cases = {
      {Output::kFull, {"3", "4", "1"}, 1, full},
      {Output::kClosed, {"3", "4", "1"}, 1, closed},
      {Output::kFull, {"5000", "4", "1"}, 1, full},
      {Output::kClosed, {"5000", "4", "1"}, 1, closed},
      {Output::kFull, {"5000", "4", "0"}, 0, ""},
      {Output::kClosed, {"5000", "4", "0"}, 0, ""},
      {Output::kPipe, {"3", "4", "1"}, 1, full, writes_nothing},
      {Output::kPipe, {"5000", "4", "1"}, 1, full, writes_nothing},
      // The usage line lost: its status stays.
      {Output::kFull, {"3", "4"}, 255, full},
      {Output::kClosed, {"3", "4"}, 255, closed},
      // Refused: nothing was written, nothing was lost.
      {Output::kFull,
       {"2147483647", "1048576", "1"},
       1,
       "student_rank: not enough memory for 2147483647 students with 1048576 grades\n"},
  };
  for (const Case& c : cases) {
    Invocation run;
    run.args = c.args;
    run.argv0 = "student_rank";
    run.output = c.output;
    run.environment = c.environment;
    const Outcome result = run_program(run);
    std::string name;
    for (const std::string& arg : c.args) {
      name += arg + " ";
    }
    SCOPED_TRACE(name + (c.output == Output::kFull     ? "> /dev/full"
                         : c.output == Output::kClosed ? ">&-"
                                                       : "| a write that takes no byte"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

// The refusal's counts, read right for one: "1 student with 1 grade".
TEST(Program, RefusalCountsOneInTheSingular) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer cannot start under an address-space cap";
#endif
  const std::vector<std::vector<std::string>> cases = {{"1", "1000000000", "0"},
                                                       {"2000000000", "1", "0"}};
  for (const auto& args : cases) {
    Invocation run;
    run.args = args;
    run.argv0 = "student_rank";
    // Tables of a gigabyte or more in an address space of 256 MiB.
    run.address_space = 256 << 20;
    const Outcome result = run_program(run);
    SCOPED_TRACE(args[0] + " " + args[1]);
    expect_refusal(result, std::stoi(args[0]), std::stoi(args[1]));
  }
}

// A reader that stops after the first line, as `| head -n 1` does, while the
// tables are still being printed. About 350 KB: the program writes 64 KiB at
// a time into a pipe that holds 64 KiB, and the reader closes it after its
// first read, so the third write at the latest comes after the reader has gone.
TEST(Program, ClosedOutputPipeEndsTheRunBySigpipeOrAsAWriteError) {
  struct Case {
    const char* name;
    std::vector<int> ignored_signals;
    int status;
    std::string err;
    bool wrote_profile;
  };
  const std::vector<Case> cases = {
      // The default action of SIGPIPE ends the process at that write, before
      // main returns: no profile is written.
      {"SIGPIPE by default", {}, 128 + SIGPIPE, "", false},
      // Ignored, the write fails with EPIPE instead; the run goes on to its
      // end and reports the lost output.
      {"SIGPIPE ignored", {SIGPIPE}, 1, "student_rank: write error: Broken pipe\n", kProfiled},
  };
  for (const Case& c : cases) {
    Invocation run;
    run.args = {"2000", "10", "1"};
    run.argv0 = "student_rank";
    run.out_lines = 1;
    run.ignored_signals = c.ignored_signals;
    const Outcome result = run_program(run);
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, kSeparator);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.wrote_profile, c.wrote_profile);
  }
}

}  // namespace
