// How many bytes the debug output of a run takes, known before the tables
// are built.
#ifndef STUDENT_RANK_MEMORY_PRINTED_SIZE_H
#define STUDENT_RANK_MEMORY_PRINTED_SIZE_H

#include <cstdint>

// The bytes that print_student_array writes for the grade table and then for
// the rank table of `students_number` students with `grades_number` grades,
// row numbers starting at 0, in the format of printed_format.h: every label,
// row number, cell and separator. Every grade and every rank of fewer than
// 10^kCellWidth (100,000) students fills its cell's width, so below that
// count the figure is exact. From there on, a rank's width depends on the
// grades drawn, and the figure is the most that any grades can print: a rank
// of r needs r - 1 students above it, so at most S - 99,999 ranks of a grade
// position take six digits or more, at most S - 999,999 seven or more, and
// so on, and some grades reach all of that.
// UINT64_MAX when the figure cannot be represented.
std::uint64_t printed_bytes(int students_number, int grades_number);

#endif  // STUDENT_RANK_MEMORY_PRINTED_SIZE_H
