#include "student_rank.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "decimal.h"
#include "heapsort.h"
#include "printed_format.h"
#include "status_line/progress_counters.h"

namespace {

// Grades whose last answer find_rank_student keeps, by their value modulo
// this count: every grade from 1 to 20 has an entry of its own.
constexpr unsigned kRememberedGrades = 32;

// A block of `cells` ints, or std::bad_alloc. A count of 0 or less asks for
// zero bytes, whose answer (null or a block) free() accepts either way.
int* allocate_cells(int cells) {
  const std::size_t size = cells > 0 ? static_cast<std::size_t>(cells) * sizeof(int) : 0;
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) {
    throw std::bad_alloc();
  }
  return static_cast<int*>(block);
}

}  // namespace

void generate_grades(int** students_array, int students_number, int grades_number) {
  progress_stage(ProgressStage::kDrawing, 0);
  for (int i = 0; i < students_number; ++i) {
    students_array[i] = allocate_cells(grades_number);
    generate_array(students_array[i], grades_number);
    progress_rows(i + 1);
  }
}

void generate_ranks(int** students_array, int students_number, int grades_number) {
  progress_stage(ProgressStage::kBuildingRanks, 0);
  for (int i = 0; i < students_number; ++i) {
    int* row = allocate_cells(grades_number);
    students_array[i] = row;
    std::fill(row, row + std::max(grades_number, 0), -1);
    progress_rows(i + 1);
  }
}

void sort_students(int** students_rank, int** students_array, int students_number,
                   int grades_number) {
  for (int i = 0; i < grades_number; ++i) {
    progress_stage(ProgressStage::kSorting, i);
    // Without students a pass copies, sorts and ranks nothing: its column
    // copy is no block at all.
    int* grades = students_number > 0 ? allocate_cells(students_number) : nullptr;
    for (int j = 0; j < students_number; ++j) {
      grades[j] = students_array[j][i];
    }
    heapsort(grades, students_number);
    progress_stage(ProgressStage::kLookingUp, i);
    for (int j = 0; j < students_number; ++j) {
      students_rank[j][i] = find_rank_student(students_array[j][i], grades, students_number);
      progress_rows(j + 1);
    }
    std::free(grades);
  }
}

int find_rank_student(int student_grade, int* grades_array, int students_number) {
  if (students_number <= 0) {
    return -1;
  }
  // An index, never a pointer: whatever column or count it was found in, it
  // is checked against the column and count of this call before it is used.
  thread_local std::array<int, kRememberedGrades> remembered{};
  int& index = remembered[static_cast<unsigned>(student_grade) % kRememberedGrades];
  // In an ascending column, an index that holds the grade and is the last
  // one or is followed by a greater value is the highest index holding it.
  if (index < students_number && grades_array[index] == student_grade &&
      (index == students_number - 1 || grades_array[index + 1] > student_grade)) {
    return students_number - index;
  }
  const int* const first = grades_array;
  const int* const above = std::upper_bound(first, first + students_number, student_grade);
  // `above` is the first element above the grade; the one before it is the
  // last one not above, which holds the grade exactly when it is present.
  if (above == first || above[-1] != student_grade) {
    return -1;
  }
  index = static_cast<int>(above - first) - 1;
  return students_number - index;
}

void print_student_array(int** students_array, int students_number, int grades_number) {
  std::puts(kTableSeparator);
  for (int i = 0; i < students_number; ++i) {
    char label[sizeof kRowLabel + kDecimalScratchBytes + sizeof kRowLabelEnd];
    char* end = write_text(label, kRowLabel);
    end = write_decimal(end, i, 0, 1);
    end = write_text(end, kRowLabelEnd);
    std::fwrite(label, 1, static_cast<std::size_t>(end - label), stdout);
    print_array(students_array[i], grades_number);
    progress_row_printed();
  }
  std::puts(kTableSeparator);
}

void free_array(int** students_array, int students_number) {
  for (int i = 0; i < students_number; ++i) {
    std::free(students_array[i]);
  }
}
