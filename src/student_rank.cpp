#include "student_rank.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "decimal.h"
#include "heapsort.h"

namespace {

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
  for (int i = 0; i < students_number; ++i) {
    students_array[i] = allocate_cells(grades_number);
    generate_array(students_array[i], grades_number);
  }
}

void generate_ranks(int** students_array, int students_number, int grades_number) {
  for (int i = 0; i < students_number; ++i) {
    int* row = allocate_cells(grades_number);
    students_array[i] = row;
    std::fill(row, row + std::max(grades_number, 0), -1);
  }
}

void sort_students(int** students_rank, int** students_array, int students_number,
                   int grades_number) {
  if (students_number <= 0) {
    return;
  }
  for (int i = 0; i < grades_number; ++i) {
    int* grades = allocate_cells(students_number);
    for (int j = 0; j < students_number; ++j) {
      grades[j] = students_array[j][i];
    }
    heapsort(grades, students_number);
    for (int j = 0; j < students_number; ++j) {
      students_rank[j][i] = find_rank_student(students_array[j][i], grades, students_number);
    }
    std::free(grades);
  }
}

int find_rank_student(int student_grade, int* grades_array, int students_number) {
  if (students_number <= 0) {
    return -1;
  }
  // Binary search for the last element not above the grade. Each halving
  // picks its half with a conditional move rather than a branch: the grades
  // come in random order, and a branch would be mispredicted at about every
  // other step near the top of the search.
  const int* last_not_above = grades_array;
  long long remaining = students_number;
  while (remaining > 1) {
    const long long half = remaining / 2;
    last_not_above = last_not_above[half] <= student_grade ? last_not_above + half : last_not_above;
    remaining -= half;
  }
  // The search ends on the last element not above the grade, or on element 0
  // when every element is above it: the grade is present exactly when that
  // element equals it.
  if (*last_not_above != student_grade) {
    return -1;
  }
  return students_number - static_cast<int>(last_not_above - grades_array);
}

void print_student_array(int** students_array, int students_number, int grades_number) {
  std::puts("----------------------");
  for (int i = 0; i < students_number; ++i) {
    char label[32];
    char* end = write_text(label, "Student ");
    end = write_decimal(end, i, 0, 1);
    end = write_text(end, " : ");
    std::fwrite(label, 1, static_cast<std::size_t>(end - label), stdout);
    print_array(students_array[i], grades_number);
  }
  std::puts("----------------------");
}

void free_array(int** students_array, int students_number) {
  for (int i = 0; i < students_number; ++i) {
    std::free(students_array[i]);
  }
}
