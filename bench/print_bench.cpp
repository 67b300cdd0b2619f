/*
 * Times two ways of printing the same tables, each passed as a function pointer to one shared
 * benchmark body. That body builds and ranks a table once, outside the timed loop, then prints
 * grades and ranks in every iteration while stdout is redirected at descriptor level, so
 * formatting and stdio buffering are still paid for.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "benchmarks.h"
#include "oracles.h"
#include "student_rank.h"

namespace {

// print_student_array as first written: one printf per cell.
void printf_student_array(int** students_array, int students_number, int grades_number) {
  // Keeps counting across calls: the first grade table takes 0 to 99999, the rank table after it
  // 100000 to 199999.
  static int count = 0;
  std::fputs(kSeparatorLine.c_str(), stdout);
  for (int i = 0; i < students_number; ++i) {
    std::printf(kLabelFormat, i);
    std::printf(kRowNumberFormat, count++);
    for (int j = 0; j < grades_number; ++j) {
      std::printf(kCellFormat, students_array[i][j]);
    }
    std::putchar('\n');
  }
  std::fputs(kSeparatorLine.c_str(), stdout);
}

// Sends standard output to /dev/null for its lifetime.
class DiscardStdout {
 public:
  DiscardStdout() : saved_(dup(STDOUT_FILENO)) {
    // Text already buffered must leave before the descriptor changes, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;
  ~DiscardStdout() {
    // Rows still buffered must go to /dev/null before the saved descriptor returns, or they would
    // appear in the real output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

constexpr int kStudents = 100000;
constexpr int kGrades = 10;

// Prints the grade table and the rank table of a ranked run, as debug mode does.
void BM_PrintTables(benchmark::State& state, void (*print)(int**, int, int)) {
  std::vector<int*> grade_rows(kStudents);
  std::vector<int*> rank_rows(kStudents);
  generate_grades(grade_rows.data(), kStudents, kGrades);
  generate_ranks(rank_rows.data(), kStudents, kGrades);
  sort_students(rank_rows.data(), grade_rows.data(), kStudents, kGrades);
  {
    DiscardStdout discard;
    for (auto _ : state) {
      print(grade_rows.data(), kStudents, kGrades);
      print(rank_rows.data(), kStudents, kGrades);
    }
  }
  free_array(grade_rows.data(), kStudents);
  free_array(rank_rows.data(), kStudents);
  // Counts cells, not rows: 2 * 100000 * 10 is 2,000,000 per iteration.
  state.SetItemsProcessed(state.iterations() * 2 * kStudents * kGrades);
}

}  // namespace

void register_print_benchmarks() {
  benchmark::RegisterBenchmark("print_student_array", BM_PrintTables, print_student_array)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("printf_student_array", BM_PrintTables, printf_student_array)
      ->Unit(benchmark::kMillisecond);
}
