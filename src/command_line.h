// What the command line asks for: the three counts and whether their tables
// can be built in the memory that this process can take.
#ifndef STUDENT_RANK_COMMAND_LINE_H
#define STUDENT_RANK_COMMAND_LINE_H

#include <cstdint>

// The name to show for the program: element 0 of `argv`, or "student_rank"
// when the argument vector is empty.
const char* program_name(int argc, char** argv);

// The value atoi gives for `text`: leading white space skipped, one optional
// sign, then decimal digits up to the first other character; 0 when there is
// no digit there. Digits beyond the int range saturate to INT_MAX or INT_MIN
// (strtol's value clamped to the int range).
int parse_argument(const char* text);

// Bytes that the grade table and the rank table of `students_number` rows of
// `grades_number` cells take at most, with their row-pointer arrays, one
// column copy, what the allocator adds to each block (whole pages for the
// blocks that it may map on their own), the page tables that map them and a
// reserve for the rest of the run. 0 for no students; UINT64_MAX when the
// sizes cannot be represented.
std::uint64_t tables_memory_needed(int students_number, int grades_number);

// Whether those tables fit in what this process can still take: the
// machine's memory, what is available now, its memory cgroups' limits and
// its resource limits (see memory_available). Counts of 0 or less need
// nothing and always fit, and so do tables of up to 1 MiB, about what the
// rest of a run takes beside them.
bool tables_fit_in_memory(int students_number, int grades_number);

#endif  // STUDENT_RANK_COMMAND_LINE_H
