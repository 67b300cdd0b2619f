// The printed tables' format, stated once: print_student_array and
// print_array write it, and the memory check's model of the printed size
// (memory/printed_size.h) counts it.
//
// A table is a separator line, one line per student and a separator line.
// A student's line is kRowLabel, the student's index from 0 ("%d"),
// kRowLabelEnd, kRowNumberOpen, the row number zero-padded to at least
// kRowNumberDigits digits ("%3.3d"), kRowNumberClose, then each cell
// right-aligned in at least kCellWidth characters ("%5d") followed by
// kCellEnd, and a newline.
#ifndef STUDENT_RANK_PRINTED_FORMAT_H
#define STUDENT_RANK_PRINTED_FORMAT_H

inline constexpr char kTableSeparator[] = "----------------------";
inline constexpr char kRowLabel[] = "Student ";
inline constexpr char kRowLabelEnd[] = " : ";
inline constexpr char kRowNumberOpen[] = "(";
inline constexpr char kRowNumberClose[] = ") Array : ";
inline constexpr int kRowNumberDigits = 3;
inline constexpr int kCellWidth = 5;
inline constexpr char kCellEnd[] = " ";

// write_decimal pads to at most 8 characters.
static_assert(kRowNumberDigits >= 1 && kRowNumberDigits <= 8 && kCellWidth >= 1 && kCellWidth <= 8);

#endif  // STUDENT_RANK_PRINTED_FORMAT_H
