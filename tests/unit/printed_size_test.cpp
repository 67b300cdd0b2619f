// The printed size that the memory decision counts, against the bytes that
// the program prints.
#include "memory/printed_size.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "run_program.h"
#include "student_rank.h"

namespace {

TEST(PrintedBytes, IsWhatRealRunsPrint) {
  struct Case {
    const char* students;
    const char* grades;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"0", "3", true},
      {"-4", "3", true},
      {"-2147483648", "5", true},
      {"2", "0", true},
      {"2", "-3", true},
      {"1", "1", true},
      {"3", "4", true},
      {"40", "20", true},
      {"499", "2", true},
      // Rows numbered up to 1001 and 1003: four digits from row 1000 on.
      {"501", "3", true},
      {"502", "0", true},
      // Student labels of five digits, row numbers of six.
      {"99999", "2", true},
      // Ranks of six digits, as many as the grades drawn give.
      {"100000", "2", false},
      {"1000001", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.students) + " " + c.grades);
    const Outcome result = run_args({c.students, c.grades, "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::uint64_t counted = printed_bytes(std::stoi(c.students), std::stoi(c.grades));
    if (c.exact) {
      EXPECT_EQ(counted, result.out.size());
    } else {
      // The most that any grades print; grades drawn at random come within
      // a thousandth of it.
      EXPECT_GE(counted, result.out.size());
      EXPECT_LT(counted - result.out.size(), result.out.size() / 1000);
    }
  }
}

// The bytes that `print` writes on standard output, in a child process:
// there, as in a run, the first row printed is numbered 0.
std::size_t printed_in_a_child(const std::function<void()>& print) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return 0;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const std::size_t size = capture_stdout(print).size();
    const bool written = write(pipe_ends[1], &size, sizeof size) == sizeof size;
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::size_t size = 0;
  const bool read_whole = child > 0 && read(pipe_ends[0], &size, sizeof size) == sizeof size;
  close(pipe_ends[0]);
  int status = 0;
  if (child > 0) {
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(read_whole && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child that prints did not report its size";
  return size;
}

// Grades that give the widest ranks that S students can have: 99,999
// students share rank 1, and the S - 99,999 others rank 100,000, six
// digits. At exactly 100,000 students that is one rank a grade position.
TEST(PrintedBytes, IsReachedByTheWidestRanks) {
  constexpr int kGrades = 2;
  for (const int students : {100000, 100003}) {
    SCOPED_TRACE(std::to_string(students) + " students");
    std::vector<std::vector<int>> grade_rows(students, std::vector<int>(kGrades, 20));
    std::vector<std::vector<int>> rank_rows(students, std::vector<int>(kGrades, -1));
    for (int student = 99999; student < students; ++student) {
      grade_rows[student].assign(kGrades, 19);
    }
    std::vector<int*> grades;
    std::vector<int*> ranks;
    for (int student = 0; student < students; ++student) {
      grades.push_back(grade_rows[student].data());
      ranks.push_back(rank_rows[student].data());
    }
    sort_students(ranks.data(), grades.data(), students, kGrades);
    ASSERT_EQ(rank_rows.back()[0], 100000);
    const std::size_t printed = printed_in_a_child([&] {
      print_student_array(grades.data(), students, kGrades);
      print_student_array(ranks.data(), students, kGrades);
    });
    EXPECT_EQ(printed_bytes(students, kGrades), printed);
  }
}

TEST(PrintedBytes, SaturatesWhereTheSizeCannotBeRepresented) {
  EXPECT_EQ(printed_bytes(INT_MAX, INT_MAX), UINT64_MAX);
  // 2^32 rows of at least 33 bytes, and every grade of every row.
  EXPECT_GT(printed_bytes(INT_MAX, 0), std::uint64_t{33} << 32);
  EXPECT_LT(printed_bytes(INT_MAX, 0), UINT64_MAX);
  EXPECT_GT(printed_bytes(INT_MAX, 1000), std::uint64_t{12000} << 31);
}

}  // namespace
