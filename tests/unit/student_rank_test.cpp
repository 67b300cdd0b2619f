#include "student_rank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture_stdout.h"
#include "heapsort.h"
#include "oracles.h"

namespace {

using Columns = std::vector<std::vector<int>>;  // one vector per grade position

// A student table built the way the program builds it, released on scope exit.
class Table {
 public:
  Table(int students, int grades)
      : students_(students),
        grades_(grades),
        slots_(static_cast<std::size_t>(std::max(students, 0))) {}
  // Rows with the given grades, column by column.
  static Table from_columns(const Columns& columns) {
    const int students = columns.empty() ? 0 : static_cast<int>(columns[0].size());
    Table table(students, static_cast<int>(columns.size()));
    table.generate_ranks();
    for (std::size_t g = 0; g < columns.size(); ++g) {
      for (std::size_t s = 0; s < columns[g].size(); ++s) {
        table.slots_[s][g] = columns[g][s];
      }
    }
    return table;
  }
  Table(Table&& other) noexcept
      : students_(other.students_),
        grades_(other.grades_),
        slots_(std::move(other.slots_)),
        built_(std::exchange(other.built_, false)) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  Table& operator=(Table&&) = delete;
  ~Table() {
    if (built_) {
      free_array(slots_.data(), students_);
    }
  }
  void generate_grades() {
    ::generate_grades(slots_.data(), students_, grades_);
    built_ = true;
  }
  void generate_ranks() {
    ::generate_ranks(slots_.data(), students_, grades_);
    built_ = true;
  }
  int** rows() {
    return slots_.data();
  }
  Columns columns() const {
    Columns out(static_cast<std::size_t>(std::max(grades_, 0)));
    for (std::size_t g = 0; g < out.size(); ++g) {
      for (int* row : slots_) {
        out[g].push_back(row[g]);
      }
    }
    return out;
  }

 private:
  int students_;
  int grades_;
  std::vector<int*> slots_;
  bool built_ = false;
};

// Each column ranked on its own.
Columns oracle_ranks(const Columns& grades) {
  Columns ranks;
  for (const auto& column : grades) {
    ranks.push_back(::oracle_ranks(column));
  }
  return ranks;
}

Columns ranked(const Columns& grades) {
  Table grade_table = Table::from_columns(grades);
  const int students = grades.empty() ? 0 : static_cast<int>(grades[0].size());
  Table rank_table(students, static_cast<int>(grades.size()));
  rank_table.generate_ranks();
  sort_students(rank_table.rows(), grade_table.rows(), students, static_cast<int>(grades.size()));
  EXPECT_EQ(grade_table.columns(), grades) << "the ranking changed the grade table";
  return rank_table.columns();
}

struct RankCase {
  const char* name;
  Columns grades;
  Columns want;
};

TEST(SortStudents, RanksEveryGradePositionWithSharedBestRanks) {
  const std::vector<RankCase> cases = {
      {"worked example", {{12, 20, 12, 5}}, {{2, 1, 2, 4}}},
      {"tie skips the next rank", {{20, 15, 15, 9}}, {{1, 2, 2, 4}}},
      {"positions are independent", {{20, 1}, {1, 20}}, {{1, 2}, {2, 1}}},
      {"one student", {{7}, {20}, {1}}, {{1}, {1}, {1}}},
      {"all equal", {{9, 9, 9, 9, 9}}, {{1, 1, 1, 1, 1}}},
      {"all distinct", {{3, 1, 4, 15, 9, 2}}, {{4, 6, 3, 1, 2, 5}}},
  };
  for (const RankCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranked(c.grades), c.want);
  }
}

TEST(SortStudents, MatchesTheOracleOnRandomTables) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> grade(1, 20);
  for (int students : {1, 2, 3, 50, 777, 2000}) {
    for (int grades_per_student : {1, 4, 20}) {
      Columns grades(static_cast<std::size_t>(grades_per_student));
      for (auto& column : grades) {
        for (int s = 0; s < students; ++s) {
          column.push_back(grade(random));
        }
      }
      EXPECT_EQ(ranked(grades), oracle_ranks(grades))
          << students << " students, " << grades_per_student << " grades";
    }
  }
}

TEST(SortStudents, EmptyCountsWriteNothing) {
  int cell = -1;
  int* row = &cell;
  sort_students(&row, &row, 1, 0);
  sort_students(&row, &row, 1, -4);
  sort_students(nullptr, nullptr, 0, 5);
  sort_students(nullptr, nullptr, -3, 5);
  EXPECT_EQ(cell, -1);
}

TEST(GenerateTables, GradeRowsHoldGradesAndRankRowsHoldMinusOne) {
  Table grades(300, 7);
  grades.generate_grades();
  for (const auto& column : grades.columns()) {
    ASSERT_EQ(column.size(), 300U);
    for (int value : column) {
      EXPECT_GE(value, 1);
      EXPECT_LE(value, 20);
    }
  }
  Table ranks(300, 7);
  ranks.generate_ranks();
  EXPECT_EQ(ranks.columns(), Columns(7, std::vector<int>(300, -1)));
}

TEST(GenerateTables, NoStudentsTouchNoSlot) {
  int* sentinel = reinterpret_cast<int*>(&sentinel);
  int* slot = sentinel;
  generate_grades(&slot, 0, 5);
  generate_ranks(&slot, -2, 5);
  free_array(&slot, -1);
  EXPECT_EQ(slot, sentinel);
}

// A row of no cells is still a row: each slot gets a block of its own (or
// the null that malloc may answer for zero bytes), which prints as an empty
// row and goes back to free_array. A build that skipped such rows would
// leave the slots as they were.
TEST(GenerateTables, RowsWithoutCellsAreStillAllocatedAndFreeable) {
  int unset = 0;
  int* const untouched = &unset;
  for (int grades : {0, -1, -2147483647 - 1}) {
    SCOPED_TRACE(grades);
    std::vector<int*> grade_rows(3, untouched);
    std::vector<int*> rank_rows(3, untouched);
    generate_grades(grade_rows.data(), 3, grades);
    generate_ranks(rank_rows.data(), 3, grades);
    for (int* row : grade_rows) {
      EXPECT_NE(row, untouched);
    }
    for (int* row : rank_rows) {
      EXPECT_NE(row, untouched);
    }
    EXPECT_EQ(unset, 0);
    const int row = next_row_number();
    EXPECT_EQ(capture_stdout([&] { print_student_array(rank_rows.data(), 3, grades); }),
              printf_table({{}, {}, {}}, row));
    free_array(grade_rows.data(), 3);
    free_array(rank_rows.data(), 3);
  }
}

int linear_rank(int grade, const std::vector<int>& column) {
  return ::linear_rank(grade, column.data(), static_cast<int>(column.size()));
}

TEST(FindRankStudent, AgreesWithALinearScanFromTheTop) {
  std::mt19937 random(99);
  // Every count up to 40 and either side of powers of two: the halving's
  // last steps differ with the count.
  std::vector<int> counts;
  for (int students = 1; students <= 40; ++students) {
    counts.push_back(students);
  }
  for (int students : {63, 64, 65, 1000, 1023, 1024, 1025}) {
    counts.push_back(students);
  }
  for (int students : counts) {
    for (int low_high : {1, 3, 20}) {
      std::uniform_int_distribution<int> grade(1, low_high);
      std::vector<int> column;
      column.reserve(static_cast<std::size_t>(students));
      for (int s = 0; s < students; ++s) {
        column.push_back(grade(random) * 2);  // even only, so odd values are absent
      }
      std::sort(column.begin(), column.end());
      for (int looked_up = -1; looked_up <= 42; ++looked_up) {
        EXPECT_EQ(find_rank_student(looked_up, column.data(), students),
                  linear_rank(looked_up, column))
            << "grade " << looked_up << " among " << students;
      }
    }
  }
}

TEST(FindRankStudent, EmptyColumnIsMinusOneAndReadsNothing) {
  EXPECT_EQ(find_rank_student(5, nullptr, 0), -1);
  EXPECT_EQ(find_rank_student(5, nullptr, -1), -1);
  EXPECT_EQ(find_rank_student(5, nullptr, -2147483647 - 1), -1);
}

// find_rank_student remembers the index it last found for each grade; each
// case first leaves an index behind in one column (`first`, with `first_count`
// elements counted), then asks for `grade` in another column or count at the
// same address, where that index is no longer the answer.
struct RememberedCase {
  const char* name;
  std::vector<int> first;
  int first_count;
  std::vector<int> second;
  int second_count;
  int grade;
};

TEST(FindRankStudent, RememberedIndexNeverAnswersForAnotherColumn) {
  const std::vector<RememberedCase> cases = {
      // The index 2 holds the grade again, but 3 does as well.
      {"same grade at a later position", {1, 2, 2, 3, 3}, 5, {2, 2, 2, 2, 3}, 5, 2},
      {"same grade at an earlier position", {1, 1, 1, 2, 2}, 5, {2, 2, 3, 3, 3}, 5, 2},
      // The remembered 7 lies past the shorter count, and is followed by a
      // greater value beyond both counts.
      {"shorter count at the same address",
       {5, 5, 5, 5, 5, 5, 5, 5, 9},
       8,
       {5, 5, 5, 5, 5, 5, 5, 5, 9},
       4,
       5},
      // The remembered 3 was the last index, and is followed by the grade now.
      {"longer count at the same address",
       {5, 5, 5, 5, 5, 5, 5, 5},
       4,
       {5, 5, 5, 5, 5, 5, 5, 5},
       8,
       5},
      {"grade gone from the column", {1, 3, 3, 7}, 4, {1, 4, 4, 7}, 4, 3},
      {"grade gone, the last index left", {1, 3}, 2, {1, 2}, 2, 3},
      // 1 and 33 share an entry of the table.
      {"another grade of the same entry", {1, 33, 33}, 3, {1, 1, 33}, 3, 33},
      {"negative grade of the same entry", {-31, 1, 1}, 3, {-31, -31, 1}, 3, -31},
  };
  for (const RememberedCase& test : cases) {
    std::vector<int> column = test.first;
    const std::vector<int> counted(test.first.begin(), test.first.begin() + test.first_count);
    ASSERT_EQ(find_rank_student(test.grade, column.data(), test.first_count),
              linear_rank(test.grade, counted))
        << test.name;
    column = test.second;  // same size, so the same block
    const std::vector<int> now(test.second.begin(), test.second.begin() + test.second_count);
    EXPECT_EQ(find_rank_student(test.grade, column.data(), test.second_count),
              linear_rank(test.grade, now))
        << test.name;
  }
}

TEST(FindRankStudent, AbsentGradeStaysAbsentAfterLookupsOfOthers) {
  std::vector<int> column = {2, 4, 4, 6};
  for (int round = 0; round < 3; ++round) {
    for (int grade : {1, 3, 5, 7, 21, 0}) {
      EXPECT_EQ(find_rank_student(grade, column.data(), 4), -1)
          << "grade " << grade << " round " << round;
    }
    EXPECT_EQ(find_rank_student(4, column.data(), 4), 2);
  }
}

// Long runs of lookups that hop between columns of every count from 1 to 40
// and a few long ones, some grades absent, compared call by call with the
// scan from the top: whatever a previous call left behind, the answer is the
// same.
TEST(FindRankStudent, InterleavedColumnsAgreeWithTheScanFromTheTop) {
  std::mt19937 random(2024);
  // `students` grades from 1 to `high`, ascending.
  const auto sorted_column = [&random](int students, int high) {
    std::uniform_int_distribution<int> grade(1, high);
    std::vector<int> column(static_cast<std::size_t>(students));
    std::generate(column.begin(), column.end(), [&] { return grade(random); });
    std::sort(column.begin(), column.end());
    return column;
  };
  std::vector<std::vector<int>> columns;
  for (int students = 1; students <= 40; ++students) {
    for (int high : {2, 5, 20}) {
      columns.push_back(sorted_column(students, high));
    }
  }
  for (int students : {100, 1000, 4097}) {
    columns.push_back(sorted_column(students, 20));
  }
  std::uniform_int_distribution<std::size_t> which(0, columns.size() - 1);
  std::uniform_int_distribution<int> looked_up(0, 21);
  std::uniform_int_distribution<int> run_length(1, 30);
  for (int step = 0; step < 20000; ++step) {
    std::vector<int>& column = columns[which(random)];
    // Sometimes a prefix only: the same address with a smaller count.
    const int count = step % 3 == 0 ? std::max(1, static_cast<int>(column.size()) / 2)
                                    : static_cast<int>(column.size());
    const std::vector<int> counted(column.begin(), column.begin() + count);
    for (int run = run_length(random); run > 0; --run) {
      const int grade = looked_up(random);
      ASSERT_EQ(find_rank_student(grade, column.data(), count), linear_rank(grade, counted))
          << "grade " << grade << " among " << count << " at step " << step;
    }
  }
}

TEST(PrintStudentArray, PrintsSeparatorsLabelsAndContinuingRowNumbers) {
  Columns cells(2);
  for (int s = 0; s < 12; ++s) {
    cells[0].push_back(s + 1);
    cells[1].push_back(-s);
  }
  Table table = Table::from_columns(cells);
  const int row = next_row_number();
  const std::string printed = capture_stdout([&] {
    print_student_array(table.rows(), 12, 2);
    print_student_array(table.rows(), 12, 2);
  });
  std::vector<std::vector<int>> rows(12);
  for (int s = 0; s < 12; ++s) {
    rows[static_cast<std::size_t>(s)] = {s + 1, -s};
  }
  EXPECT_EQ(printed, printf_table(rows, row) + printf_table(rows, row + 12));
}

TEST(PrintStudentArray, EmptyTableIsTwoSeparatorsAndUsesNoRowNumber) {
  const int row = next_row_number();
  EXPECT_EQ(capture_stdout([] { print_student_array(nullptr, 0, 3); }),
            kSeparatorLine + kSeparatorLine);
  EXPECT_EQ(capture_stdout([] { print_student_array(nullptr, -9, 3); }),
            kSeparatorLine + kSeparatorLine);
  EXPECT_EQ(next_row_number(), row + 1);
}

}  // namespace
