// Keeps what the program runs of a test printed, so that a failure leaves in
// the test's log the output of the run it judged.
#ifndef STUDENT_RANK_TESTS_KEPT_OUTPUT_H
#define STUDENT_RANK_TESTS_KEPT_OUTPUT_H

#include "run_program.h"

// Notes a run of the test now running. When an assertion of that test then
// fails, the latest run noted before it (its command, status, standard
// output and standard error, each cut to its first and last 4 KiB, control
// bytes shown as \xHH) is printed on standard output once, after the
// failure's own message; with `terminal`, also what the run wrote on its
// terminal.
void keep_output(const Invocation& invocation, const Outcome& outcome,
                 const std::string* terminal = nullptr);

#endif  // STUDENT_RANK_TESTS_KEPT_OUTPUT_H
