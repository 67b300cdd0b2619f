// student_rank_bench: the program's routines measured side by side with the
// standard library and with the simple forms they replace.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "benchmarks.h"

int main(int argc, char** argv) {
  // The printing benchmarks write to /dev/null, which the program buffers
  // fully; give stdout the same buffer so that both sides see it.
  static char stdout_buffer[1 << 16];
  std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

  register_sort_benchmarks();
  register_rank_benchmarks();
  register_print_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
