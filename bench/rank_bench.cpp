#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "heapsort.h"
#include "oracles.h"
#include "student_rank.h"

namespace {

// The lookup as first written (the tests' oracle), out of line like
// find_rank_student.
[[gnu::noinline]] int linear_lookup(int student_grade, int* grades_array, int students_number) {
  return linear_rank(student_grade, grades_array, students_number);
}

// The same answer from std::upper_bound, out of line like find_rank_student.
[[gnu::noinline]] int upper_bound_rank(int student_grade, int* grades_array, int students_number) {
  if (students_number <= 0) {
    return -1;
  }
  const int* first_greater =
      std::upper_bound(grades_array, grades_array + students_number, student_grade);
  if (first_greater == grades_array || first_greater[-1] != student_grade) {
    return -1;
  }
  return students_number - static_cast<int>(first_greater - 1 - grades_array);
}

// Looks up the grades of `lookups` students drawn at random in an ascending
// column of state.range(0) grades from 1 to 20, as sort_students does. A
// million lookups are too many for the branch predictor to learn their
// order, as it would learn a short list replayed at every iteration.
void BM_Lookup(benchmark::State& state, int (*lookup)(int, int*, int), int lookups) {
  const int students = static_cast<int>(state.range(0));
  std::mt19937 random(2026);
  std::uniform_int_distribution<int> grade(1, 20);
  std::vector<int> column(static_cast<std::size_t>(students));
  for (int& cell : column) {
    cell = grade(random);
  }
  std::vector<int> wanted;
  std::uniform_int_distribution<int> student(0, students - 1);
  for (int i = 0; i < lookups; ++i) {
    wanted.push_back(column[static_cast<std::size_t>(student(random))]);
  }
  std::sort(column.begin(), column.end());
  long long sum = 0;
  for (auto _ : state) {
    for (int g : wanted) {
      sum += lookup(g, column.data(), students);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * lookups);
}

// sort_students as first written: the same pass with the linear lookup.
void sort_students_linear(int** students_rank, int** students_array, int students_number,
                          int grades_number) {
  std::vector<int> grades(static_cast<std::size_t>(students_number));
  for (int i = 0; i < grades_number; ++i) {
    for (int j = 0; j < students_number; ++j) {
      grades[static_cast<std::size_t>(j)] = students_array[j][i];
    }
    heapsort(grades.data(), students_number);
    for (int j = 0; j < students_number; ++j) {
      students_rank[j][i] = linear_lookup(students_array[j][i], grades.data(), students_number);
    }
  }
}

constexpr int kGrades = 10;

// Ranks a table of state.range(0) students with kGrades grades each, built
// once as the program builds it; every iteration rewrites the whole rank table.
void BM_SortStudents(benchmark::State& state, void (*sort)(int**, int**, int, int)) {
  const int students = static_cast<int>(state.range(0));
  std::vector<int*> grade_rows(static_cast<std::size_t>(students));
  std::vector<int*> rank_rows(static_cast<std::size_t>(students));
  generate_grades(grade_rows.data(), students, kGrades);
  generate_ranks(rank_rows.data(), students, kGrades);
  for (auto _ : state) {
    sort(rank_rows.data(), grade_rows.data(), students, kGrades);
    benchmark::ClobberMemory();
  }
  free_array(grade_rows.data(), students);
  free_array(rank_rows.data(), students);
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

void register_rank_benchmarks() {
  const std::pair<const char*, int (*)(int, int*, int)> lookups[] = {
      {"find_rank_student", find_rank_student}, {"upper_bound_rank", upper_bound_rank}};
  for (const auto& [name, lookup] : lookups) {
    benchmark::RegisterBenchmark(name, BM_Lookup, lookup, 1 << 20)
        ->RangeMultiplier(10)
        ->Range(1000, 1000000)
        ->Complexity(benchmark::oLogN);
  }
  // A scan costs up to a whole column per lookup: 1024 lookups.
  benchmark::RegisterBenchmark("linear_rank", BM_Lookup, linear_lookup, 1024)
      ->RangeMultiplier(10)
      ->Range(1000, 1000000)
      ->Complexity(benchmark::oN);

  benchmark::RegisterBenchmark("sort_students", BM_SortStudents, sort_students)
      ->RangeMultiplier(10)
      ->Range(1000, 1000000)
      ->Unit(benchmark::kMillisecond)
      ->Complexity(benchmark::oNLogN);
  // 100,000 students already take about 18 s a pass; a million would take half an hour.
  benchmark::RegisterBenchmark("sort_students_linear", BM_SortStudents, sort_students_linear)
      ->RangeMultiplier(10)
      ->Range(1000, 100000)
      ->Unit(benchmark::kMillisecond)
      ->Complexity(benchmark::oNSquared);
}
