// A second in-place ascending sort, beside the heap sort; the run itself
// does not use it.
#ifndef STUDENT_RANK_BUBBLESORT_H
#define STUDENT_RANK_BUBBLESORT_H

// Sorts the first `length` elements into non-decreasing order, in place and
// stably, by passes over the whole range that exchange neighbours standing in
// the wrong order, until a pass exchanges nothing. A `length` of 1 or less
// reads nothing.
[[gnu::noinline]] void bubblesort(int* array, int length);

#endif  // STUDENT_RANK_BUBBLESORT_H
