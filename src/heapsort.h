// Row routines of the student tables and the in-place heap sort.
#ifndef STUDENT_RANK_HEAPSORT_H
#define STUDENT_RANK_HEAPSORT_H

// Each routine keeps a body of its own (never inlined) so that the call-graph
// profile counts its calls.

// Stores a random grade from 1 to 20 (rand() % 20 + 1) in each of the first
// `length` cells, one draw per cell in ascending order. The first call of the
// process seeds the generator from the calendar clock, even when `length` is 0
// or negative; no later call seeds it again. The grades are those that
// srand(seed) and then rand() give, call after call. With glibc they are drawn
// from a state of this routine's own, without rand()'s lock, and rand()'s own
// state is left as it was.
[[gnu::noinline]] void generate_array(int* array, int length);

// Writes one line to standard output: the process-wide row number and each
// of the first `length` cells in the format of printed_format.h, and a
// newline. Row numbers start at 0 and rise by 1 with every call, whichever
// table the row belongs to.
[[gnu::noinline]] void print_array(int* array, int length);

// Repairs the max-heap of the first `length` elements at index `node`, given
// that the subtrees below `node` are max-heaps already: afterwards the subtree
// rooted at `node` is one. The arrangement is exactly that of exchanging the
// node with its strictly greater child (the left one on a tie) level by level.
// Reads nothing when `node` has no child below `length`.
[[gnu::noinline]] void sift(int* array, int node, int length);

// Sorts the first `length` elements into non-decreasing order, in place, by
// building a max-heap and moving its largest value to the end of a heap that
// shrinks by one element each time: sift is called length / 2 + 1 times to
// build the heap (none below -1), then once per element past the first to
// take it apart. A `length` of 1 or less reads and writes nothing.
[[gnu::noinline]] void heapsort(int* array, int length);

#endif  // STUDENT_RANK_HEAPSORT_H
