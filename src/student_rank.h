// The two student tables (grades and ranks) and the per-grade ranking.
//
// A table is an array of `students_number` row pointers that the caller
// allocates and releases; each row is one malloc block of `grades_number`
// ints that the build routines allocate and free_array releases. A count of
// 0 or less makes every loop over it empty.
#ifndef STUDENT_RANK_STUDENT_RANK_H
#define STUDENT_RANK_STUDENT_RANK_H

// Each routine keeps a body of its own (never inlined) so that the call-graph
// profile counts its calls. A routine that allocates throws std::bad_alloc
// when the allocator refuses, having stored nothing through the failed block;
// rows allocated before stay in their slots for free_array.

// Gives every student a newly allocated row of `grades_number` random grades
// from 1 to 20, filled through generate_array before the next row is
// requested, student 0 first.
[[gnu::noinline]] void generate_grades(int** students_array, int students_number,
                                       int grades_number);

// Gives every student a newly allocated row of `grades_number` cells, all -1.
[[gnu::noinline]] void generate_ranks(int** students_array, int students_number, int grades_number);

// Writes into every cell of the rank table the student's rank at that grade
// position among all students: 1 plus the number of students whose grade
// there is strictly higher, so equal grades share the best rank of their
// group. Each grade position is ranked by heap-sorting a copy of its column
// and looking each grade up in it, one pass and one heapsort per grade
// position whatever the number of students; the grade table is left
// unchanged. Without students a pass allocates no copy.
[[gnu::noinline]] void sort_students(int** students_rank, int** students_array, int students_number,
                                     int grades_number);

// For `grades_array` in ascending order, returns students_number - i for the
// highest index i that holds `student_grade`, which is 1 plus the number of
// greater values; -1 when the grade is absent or `students_number` is 0 or
// less, reading no element then.
//
// Each thread remembers, per grade (by its value modulo 32), the index that
// the last successful search for it returned; no pointer is kept. A call
// first reads that index, in constant time: it is the answer exactly when it
// lies below `students_number`, holds the grade, and is either the last
// index or followed by a greater value, since in an ascending column no other
// index can then be the highest that holds the grade. A stale index (another
// column, another count, a grade sharing its entry) fails that check and
// costs at most two reads; the call then searches, in time logarithmic in
// `students_number`, and remembers what it found. The answer is therefore
// always that of the scan from the top; ranking a column of grades 1 to 20
// searches at most 20 times.
[[gnu::noinline]] int find_rank_student(int student_grade, int* grades_array, int students_number);

// Prints the table on standard output between two separator lines, one line
// per student: the label with the 0-based index, then the row through
// print_array (so row numbers continue from one table to the next), in the
// format of printed_format.h.
[[gnu::noinline]] void print_student_array(int** students_array, int students_number,
                                           int grades_number);

// Releases every row of the table in student order (a null slot is fine);
// the row-pointer array itself is left to the caller.
[[gnu::noinline]] void free_array(int** students_array, int students_number);

#endif  // STUDENT_RANK_STUDENT_RANK_H
