// The answers that the program's routines must give, each written the plain
// way, once, for the tests, the benchmarks and the fuzz targets alike. Only
// the C and C++ standard libraries: the fuzz targets build it with clang.
#ifndef STUDENT_RANK_TESTS_ORACLES_H
#define STUDENT_RANK_TESTS_ORACLES_H

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// The first `count` grades that a run draws after seeding the C library's
// generator with `seed`: rand() % 20 + 1 each.
inline std::vector<int> grades_after_seed(unsigned seed, int count) {
  std::srand(seed);
  std::vector<int> grades;
  grades.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    grades.push_back(std::rand() % 20 + 1);
  }
  return grades;
}

// The rank of each grade of one grade position: 1 plus the number of
// strictly higher grades in `column`.
inline std::vector<int> oracle_ranks(const std::vector<int>& column) {
  std::vector<int> ranks;
  ranks.reserve(column.size());
  for (int grade : column) {
    ranks.push_back(1 +
                    static_cast<int>(std::count_if(column.begin(), column.end(),
                                                   [grade](int other) { return other > grade; })));
  }
  return ranks;
}

// find_rank_student as first written: in the ascending first
// `students_number` grades, a scan from the top that stops at the first
// match, giving students_number - i for that index i, or -1.
inline int linear_rank(int student_grade, const int* grades_array, int students_number) {
  for (int i = students_number - 1; i >= 0; --i) {
    if (grades_array[i] == student_grade) {
      return students_number - i;
    }
  }
  return -1;
}

// The heap's repair as exchanges, level by level: the node and its strictly
// greater child (the left one on a tie) trade places until neither child is
// greater. The arrangement that sift must leave, for any node, inside the
// heap of `length` elements or not.
inline void exchange_sift(std::vector<int>& array, long long node, long long length) {
  while (node >= 0) {
    long long largest_node = node;
    const long long left_node = 2 * node + 1;
    const long long right_node = left_node + 1;
    const auto at = [&array](long long index) -> int& {
      return array[static_cast<std::size_t>(index)];
    };
    if (left_node < length && at(left_node) > at(largest_node)) {
      largest_node = left_node;
    }
    if (right_node < length && at(right_node) > at(largest_node)) {
      largest_node = right_node;
    }
    if (largest_node == node) {
      return;
    }
    std::swap(at(node), at(largest_node));
    node = largest_node;
  }
}

// The printed format, spelt out for the tests, the benchmarks and the fuzz
// targets without the program's own statement of it (printed_format.h),
// so that a wrong piece there shows here: every test that spells the format
// reads it from these.
inline const std::string kSeparatorLine = "----------------------\n";
inline constexpr const char kLabelFormat[] = "Student %d : ";
inline constexpr const char kRowNumberFormat[] = "(%3.3d) Array : ";
inline constexpr const char kCellFormat[] = "%5d ";

// A student's label as printf prints it.
inline std::string printf_label(int student) {
  char text[32];
  std::snprintf(text, sizeof text, kLabelFormat, student);
  return text;
}

// The start of a printed row, up to its first cell.
inline std::string printf_row_start(int row_number) {
  char text[32];
  std::snprintf(text, sizeof text, kRowNumberFormat, row_number);
  return text;
}

// One printed row as printf prints it: its start, each cell, a newline.
inline std::string printf_row(int row_number, const std::vector<int>& cells) {
  std::string line = printf_row_start(row_number);
  char text[32];
  for (int cell : cells) {
    std::snprintf(text, sizeof text, kCellFormat, cell);
    line += text;
  }
  return line + "\n";
}

// A whole printed table, rows[s] being student s's cells: a separator, the
// label and the row for each student, numbered from `first_row`, and a
// separator.
inline std::string printf_table(const std::vector<std::vector<int>>& rows, int first_row) {
  std::string table = kSeparatorLine;
  for (std::size_t s = 0; s < rows.size(); ++s) {
    table +=
        printf_label(static_cast<int>(s)) + printf_row(first_row + static_cast<int>(s), rows[s]);
  }
  return table + kSeparatorLine;
}

#endif  // STUDENT_RANK_TESTS_ORACLES_H
