// Runs the built program and checks its bytes, status and profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// Starts the built program as a child process and compares what comes out with text built
// independently here. For debug runs with a known seed, draw_grades replays the random draws,
// oracle_ranks ranks them and print_table lays out both tables. For runs on the real clock,
// parse_output reads the grades back so that the printed ranks can be checked against them. The
// later tests take away memory or the output and check the message, the status and the profile.
const std::string kSeparator = "----------------------\n";
const std::string kUsageTail =
    " <number of student> <number of grade per student> <debug mode : 0|1>\n";

using Grades = std::vector<std::vector<int>>;  // [student][grade position]

// Matches the program only while both seed the same C library generator and draw student by
// student, position by position; another loop order gives other tables. A count of zero or less
// leaves no rows, or rows without cells.
Grades draw_grades(unsigned seed, int students, int grades) {
  std::srand(seed);
  // Clamped before the cast, since a negative count would turn into a huge unsigned size.
  Grades table(static_cast<std::size_t>(std::max(students, 0)));
  for (auto& row : table) {
    for (int g = 0; g < grades; ++g) {
      // The remainder is 0 to 19, so a grade is 1 to 20.
      row.push_back(std::rand() % 20 + 1);
    }
  }
  return table;
}

// Ranks each grade position on its own, as one more than the number of strictly higher grades in
// it. Equal grades share a rank and the next one skips: 15, 12, 12, 7 rank 1, 2, 2, 4. Every row
// must have the same length, because other rows are indexed with this row's positions.
Grades oracle_ranks(const Grades& grades) {
  Grades ranks = grades;
  for (std::size_t s = 0; s < grades.size(); ++s) {
    for (std::size_t g = 0; g < grades[s].size(); ++g) {
      int higher = 0;
      for (const auto& other : grades) {
        // The student is compared with itself too, which adds nothing because the comparison is
        // strict.
        higher += other[g] > grades[s][g] ? 1 : 0;
      }
      ranks[s][g] = higher + 1;
    }
  }
  return ranks;
}

// The number in parentheses counts on from first_row and is padded to three digits, not cut: 7
// prints as 007 and 1000 as 1000. With no students only the two separators remain.
std::string print_table(const Grades& table, int first_row, int students) {
  std::string out = kSeparator;
  char text[64];
  for (int s = 0; s < students; ++s) {
    std::snprintf(text, sizeof text, "Student %d : (%3.3d) Array : ", s, first_row + s);
    out += text;
    // An empty table gives labels without cells; any other table must hold at least `students`
    // rows.
    if (!table.empty()) {
      for (int cell : table[static_cast<std::size_t>(s)]) {
        std::snprintf(text, sizeof text, "%5d ", cell);
        out += text;
      }
    }
    out += "\n";
  }
  return out + kSeparator;
}

// The whole debug output of a run seeded with `seed`.
std::string expected_debug_output(unsigned seed, int students, int grades) {
  const Grades grade_table = draw_grades(seed, students, grades);
  const Grades rank_table = oracle_ranks(grade_table);
  const int rows = std::max(students, 0);
  // Row numbers run on from one table to the next: with 2 students the grades are rows 000 and
  // 001, the ranks 002 and 003.
  return print_table(grade_table, 0, rows) + print_table(rank_table, rows, rows);
}

// Only three arguments are accepted, so the cases lie on both sides of that count. The usage text
// belongs on standard output and repeats the name the program was started under.
TEST(Program, WrongArgumentCountPrintsUsageAndEndsWith255) {
  const std::vector<std::vector<std::string>> vectors = {
      {}, {"2"}, {"2", "3"}, {"2", "3", "1", "4"}, {"2", "3", "1", "4", "5"}};
  for (const auto& args : vectors) {
    Invocation run;
    run.args = args;
    run.argv0 = "./ranker";
    const Outcome result = run_program(run);
    SCOPED_TRACE(args.size());
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "Usage : ./ranker" + kUsageTail);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

TEST(Program, EmptyArgumentVectorIsAUsageError) {
  // Linux hands such a process an empty name as argv[0].
  Invocation run;
  run.empty_argv = true;
  const Outcome result = run_program(run);
  EXPECT_EQ(result.status, 255);
  // The tail brings its own leading space, so an empty name leaves two spaces after the colon.
  EXPECT_EQ(result.out, "Usage : " + kUsageTail);
}

struct BytesCase {
  std::vector<std::string> args;
  std::string want;
};

// The real clock can be used because no random value reaches the output: either debug is zero and
// nothing is printed, or there are no students or no grades.
TEST(Program, PrintsExactBytesWhereTheClockDoesNotMatter) {
  const std::string empty_rows =
      kSeparator + "Student 0 : (000) Array : \n" + "Student 1 : (001) Array : \n" + kSeparator +
      kSeparator + "Student 0 : (002) Array : \n" + "Student 1 : (003) Array : \n" + kSeparator;
  // Each of the two tables still prints its opening and closing separator when it has no rows.
  const std::string four_separators = kSeparator + kSeparator + kSeparator + kSeparator;
  // An argument counts as its leading decimal number, or 0 without one, so "abc", "0x1" and "" all
  // switch debug off. Negative counts behave like 0, even one below the range of int.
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

// Pairs arguments as typed with the counts they must be read as: "3x" is 3, "2.9" is 2 and " 4" is
// 4.
struct SeededCase {
  std::vector<std::string> args;
  int students;
  int grades;
};

TEST(Program, PrintsTheGradesOfTheClockSecondAndTheirRanks) {
  const long long second = 1700000000;
  // The third arguments show that any nonzero number turns debug on, negative ones included. With
  // 1001 students the row numbers outgrow their three digits: the grades end at row 1000 and the
  // ranks at 2001.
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

// The grade table and rank table of a debug run, read back from its output.
struct Printed {
  Grades grades;
  Grades ranks;
};

// Consumes exactly students + 2 lines, so that a second call on the same stream starts at the next
// table.
Grades parse_table(std::istringstream& in, int students, int first_row) {
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line + "\n", kSeparator);
  Grades table;
  for (int s = 0; s < students; ++s) {
    std::getline(in, line);
    char label[64];
    std::snprintf(label, sizeof label, "Student %d : (%3.3d) Array : ", s, first_row + s);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(line.rfind(label, 0), 0U) << line;
    EXPECT_EQ(line.back(), ' ');
    std::istringstream cells(line.substr(std::string(label).size()));
    table.emplace_back();
    for (int cell = 0; cells >> cell;) {
      table.back().push_back(cell);
    }
  }
  std::getline(in, line);
  EXPECT_EQ(line + "\n", kSeparator);
  return table;
}

Printed parse_output(const std::string& out, int students) {
  std::istringstream in(out);
  Printed printed;
  // The grades must be parsed first, as both calls advance the same stream.
  printed.grades = parse_table(in, students, 0);
  printed.ranks = parse_table(in, students, students);
  EXPECT_TRUE(in.peek() == EOF) << "bytes after the rank table";
  return printed;
}

TEST(Program, RanksTheGradesOfTheRealClock) {
  const Outcome result = run_args({"300", "6", "1"}, -1);
  ASSERT_EQ(result.status, 0);
  const Printed printed = parse_output(result.out, 300);
  for (const auto& row : printed.grades) {
    // Must stop the test on a short row, since oracle_ranks indexes all rows by the same
    // positions.
    ASSERT_EQ(row.size(), 6U);
    for (int grade : row) {
      EXPECT_TRUE(grade >= 1 && grade <= 20) << grade;
    }
  }
  EXPECT_EQ(printed.ranks, oracle_ranks(printed.grades));
}

TEST(Program, RunsInTheSameSecondDrawTheSameGrades) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const Outcome first = run_args({"50", "8", "1"}, -1);
    const Outcome second = run_args({"50", "8", "1"}, -1);
    // If the clock still shows the second read before the first run, both runs fell within it and
    // their seed is known to be `before`.
    if (std::time(nullptr) != before) {
      continue;  // the second turned between the runs
    }
    EXPECT_EQ(parse_output(first.out, 50).grades, parse_output(second.out, 50).grades);
    EXPECT_EQ(first.out, expected_debug_output(static_cast<unsigned>(before), 50, 8));
    return;
  }
  FAIL() << "never managed two runs within one second";
}

const std::string kRefusal = "student_rank: not enough memory for ";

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
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The message gives the count as read, not as typed: 99999999999 is expected to become
    // 2147483647, the largest int.
    EXPECT_EQ(result.err, kRefusal + "2147483647 students with " + args[1] + " grades\n");
    EXPECT_EQ(result.wrote_profile, kProfiled);
    EXPECT_LT(result.seconds, 1.0);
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
    // In bytes, while ulimit counts KiB: 64 << 20 is 67108864, or 65536 KiB.
    run.address_space = 64 << 20;
    const Outcome result = run_program(run);
    SCOPED_TRACE(debug);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kRefusal + "200000 students with 100 grades\n");
    EXPECT_EQ(result.wrote_profile, kProfiled);
    // Refused before the tables were built, not when the allocator failed.
    EXPECT_LT(result.max_rss_kib, 16 * 1024);
  }
}

TEST(Program, RefusesWhenTheAllocatorRunsOut) {
#ifdef STUDENT_RANK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's allocator takes the place of the one preloaded";
#endif
  // The allocator gives out 32 MiB and then nothing, partway through the
  // grade table, through the rank table or at the pointer arrays, while the
  // memory check sees the whole machine.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // With 4-byte grades, 200000 rows of 100 need 80 MB, so the first table already breaks the limit
  // of about 33.5 MB. 60000 rows need 24 MB, so the first fits and the second fails. 5000000 rows
  // without grades need 40 MB for 8-byte pointers alone.
  const std::vector<Case> cases = {
      {{"200000", "100", "0"}, kRefusal + "200000 students with 100 grades\n"},
      {{"200000", "100", "1"}, kRefusal + "200000 students with 100 grades\n"},
      {{"60000", "100", "1"}, kRefusal + "60000 students with 100 grades\n"},
      {{"5000000", "0", "1"}, kRefusal + "5000000 students with 0 grades\n"},
  };
  for (const Case& c : cases) {
    Invocation run;
    run.args = c.args;
    run.argv0 = "student_rank";
    run.environment = {std::string("LD_PRELOAD=") + FAILING_MALLOC_LIBRARY,
                       "STUDENT_RANK_TEST_MALLOC_LIMIT=" + std::to_string(32 << 20)};
    const Outcome result = run_program(run);
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

TEST(Program, LostOutputIsAWriteError) {
  struct Case {
    Output output;
    const char* debug;
    int status;
    std::string err;
  };
  // With debug off there is nothing to write, so an unusable output is no error and the status
  // stays 0.
  const std::vector<Case> cases = {
      {Output::kFull, "1", 1, "student_rank: write error: No space left on device\n"},
      {Output::kClosed, "1", 1, "student_rank: write error: Bad file descriptor\n"},
      {Output::kFull, "0", 0, ""},
      {Output::kClosed, "0", 0, ""},
  };
  for (const Case& c : cases) {
    // Three students print about 400 bytes, which a stdio buffer can hold until the end; 5000
    // print some 550 KB, so writes already fail during printing. Both must give the same single
    // message.
    for (const char* students : {"3", "5000"}) {
      Invocation run;
      run.args = {students, "4", c.debug};
      run.argv0 = "student_rank";
      run.output = c.output;
      const Outcome result = run_program(run);
      SCOPED_TRACE(std::string(students) + " students, debug " + c.debug);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.wrote_profile, kProfiled);
    }
  }
}

// A reader that stops after the first line, as `| head -n 1` does, while a
// large table is still being printed: far more than a pipe holds, so that
// the program writes again after the reader has gone.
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
    // Ten cells of six characters make each table over 6 MB, against the 64 KiB a Linux pipe holds
    // by default.
    run.args = {"100000", "10", "1"};
    run.argv0 = "student_rank";
    run.out_lines = 1;
    run.ignored_signals = c.ignored_signals;
    const Outcome result = run_program(run);
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status);
    // The one line the reader takes is the separator that opens the grade table.
    EXPECT_EQ(result.out, kSeparator);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.wrote_profile, c.wrote_profile);
  }
}

}  // namespace
