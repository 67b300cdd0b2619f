// What the command line asks for: the program's name and the three counts.
#ifndef STUDENT_RANK_COMMAND_LINE_H
#define STUDENT_RANK_COMMAND_LINE_H

// The name to show for the program: element 0 of `argv`, or "student_rank"
// when the argument vector is empty.
const char* program_name(int argc, char** argv);

// The value atoi gives for `text`: leading white space skipped, one optional
// sign, then decimal digits up to the first other character; 0 when there is
// no digit there. Digits beyond the int range saturate to INT_MAX or INT_MIN
// (strtol's value clamped to the int range).
int parse_argument(const char* text);

#endif  // STUDENT_RANK_COMMAND_LINE_H
