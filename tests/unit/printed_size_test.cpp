// The printed size that the memory decision counts, against the bytes that
// the program prints.
#include "memory/printed_size.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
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

// Grades that give the widest ranks that 100,003 students can have: 99,999
// students share rank 1, and the four others rank 100,000, six digits. The
// only test of this program that prints in its own process, so that its
// rows are numbered from 0 as a run's are.
TEST(PrintedBytes, IsReachedByTheWidestRanks) {
  constexpr int kStudents = 100003;
  constexpr int kGrades = 2;
  std::vector<std::vector<int>> grade_rows(kStudents, std::vector<int>(kGrades, 20));
  std::vector<std::vector<int>> rank_rows(kStudents, std::vector<int>(kGrades, -1));
  for (int student = 99999; student < kStudents; ++student) {
    grade_rows[student].assign(kGrades, 19);
  }
  std::vector<int*> grades;
  std::vector<int*> ranks;
  for (int student = 0; student < kStudents; ++student) {
    grades.push_back(grade_rows[student].data());
    ranks.push_back(rank_rows[student].data());
  }
  sort_students(ranks.data(), grades.data(), kStudents, kGrades);
  ASSERT_EQ(rank_rows.back()[0], 100000);
  const std::string printed = capture_stdout([&] {
    print_student_array(grades.data(), kStudents, kGrades);
    print_student_array(ranks.data(), kStudents, kGrades);
  });
  EXPECT_EQ(printed_bytes(kStudents, kGrades), printed.size());
}

TEST(PrintedBytes, SaturatesWhereTheSizeCannotBeRepresented) {
  EXPECT_EQ(printed_bytes(INT_MAX, INT_MAX), UINT64_MAX);
  // 2^32 rows of at least 33 bytes, and every grade of every row.
  EXPECT_GT(printed_bytes(INT_MAX, 0), std::uint64_t{33} << 32);
  EXPECT_LT(printed_bytes(INT_MAX, 0), UINT64_MAX);
  EXPECT_GT(printed_bytes(INT_MAX, 1000), std::uint64_t{12000} << 31);
}

}  // namespace
