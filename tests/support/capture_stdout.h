// What a piece of code writes to the C stream stdout.
#ifndef STUDENT_RANK_TESTS_CAPTURE_STDOUT_H
#define STUDENT_RANK_TESTS_CAPTURE_STDOUT_H

#include <functional>
#include <string>

// Runs `body` with stdout sent to a temporary file and returns the bytes
// written, stdout restored afterwards.
std::string capture_stdout(const std::function<void()>& body);

// The row number that the next print_array line of this process will carry
// (it prints and discards one empty row to find out).
int next_row_number();

#endif  // STUDENT_RANK_TESTS_CAPTURE_STDOUT_H
