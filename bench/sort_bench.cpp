/*
 * Times several sorts on identical inputs, each passed as a function pointer to one shared body.
 * That body builds the input once, sorts a copy of it in every iteration and checks the order
 * afterwards. Registration crosses the sorts with two kinds of values, and gives the quadratic
 * sort shorter lengths of its own.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "bubblesort.h"
#include "heapsort.h"

namespace {

enum class Values { kGrades, kRandomInts };

// The fixed seed gives every sort the same input for a given length and kind of values.
std::vector<int> make_input(std::size_t length, Values values) {
  std::mt19937 random(12345);
  // Only 20 distinct values, so 1000 elements hold about 50 copies of each; the full int range has
  // hardly any duplicates.
  std::uniform_int_distribution<int> grade(1, 20);
  std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
  std::vector<int> input(length);
  for (int& cell : input) {
    cell = values == Values::kGrades ? grade(random) : any(random);
  }
  return input;
}

// Out of line, like heapsort, so that each side pays one call per sort.
[[gnu::noinline]] void std_heap_sort(int* array, int length) {
  // sort_heap requires the heap order that make_heap sets up, and leaves the array ascending.
  std::make_heap(array, array + length);
  std::sort_heap(array, array + length);
}

[[gnu::noinline]] void std_sort(int* array, int length) {
  std::sort(array, array + length);
}

// Every iteration sorts a fresh copy of the same input; the copy is timed
// too, on every side alike.
void BM_Sort(benchmark::State& state, void (*sort)(int*, int), Values values) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::vector<int> input = make_input(length, values);
  // Allocated once, outside the loop, so that no allocation is timed.
  std::vector<int> work(length);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    sort(work.data(), static_cast<int>(length));
    // Together these two calls make the compiler treat the sorted elements as read; without them
    // it could drop the stores.
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  // Checked after the loop, so untimed, and on the last iteration's result.
  if (!std::is_sorted(work.begin(), work.end())) {
    state.SkipWithError("the output is not sorted");
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

void register_sort_benchmarks() {
  struct Sort {
    const char* name;
    void (*sort)(int*, int);
  };
  const Sort n_log_n[] = {
      {"heapsort", heapsort}, {"std_heap_sort", std_heap_sort}, {"std_sort", std_sort}};
  const std::pair<const char*, Values> inputs[] = {{"grades", Values::kGrades},
                                                   {"random_ints", Values::kRandomInts}};
  for (const auto& [input_name, values] : inputs) {
    for (const Sort& s : n_log_n) {
      // Joins the two names, as in "heapsort/grades"; the lengths run 1000, 10000, 100000,
      // 1000000.
      benchmark::RegisterBenchmark((std::string(s.name) + "/" + input_name).c_str(), BM_Sort,
                                   s.sort, values)
          ->RangeMultiplier(10)
          ->Range(1000, 1000000)
          ->Unit(benchmark::kMicrosecond)
          ->Complexity(benchmark::oNLogN);
    }
    // Quadratic: 16,000 elements already take a good fraction of a second.
    benchmark::RegisterBenchmark((std::string("bubblesort/") + input_name).c_str(), BM_Sort,
                                 bubblesort, values)
        ->Arg(1000)
        ->Arg(2000)
        ->Arg(4000)
        ->Arg(8000)
        ->Arg(16000)
        ->Unit(benchmark::kMicrosecond)
        ->Complexity(benchmark::oNSquared);
  }
}
