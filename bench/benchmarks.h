// The benchmark families of student_rank_bench, registered in the order in
// which they run and are reported.
#ifndef STUDENT_RANK_BENCH_BENCHMARKS_H
#define STUDENT_RANK_BENCH_BENCHMARKS_H

// heapsort beside std::make_heap + std::sort_heap, std::sort and bubblesort.
void register_sort_benchmarks();

// find_rank_student beside a linear scan and std::upper_bound, then
// sort_students beside the same pass with a linear-scan lookup.
void register_rank_benchmarks();

// print_student_array beside one printf per cell, written to /dev/null.
void register_print_benchmarks();

#endif  // STUDENT_RANK_BENCH_BENCHMARKS_H
