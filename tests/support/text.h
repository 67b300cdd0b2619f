// Texts in tests: the bytes of a file, and an assertion that a text holds a
// part, whose failure says which part was expected and shows the text.
#ifndef STUDENT_RANK_TESTS_TEXT_H
#define STUDENT_RANK_TESTS_TEXT_H

#include <gtest/gtest.h>

#include <string>

// The bytes of the file at `path`; empty when it cannot be read.
std::string file_text(const std::string& path);

// For EXPECT_PRED_FORMAT2(holds, text, part): success when `text` holds
// `part`; on failure a message that names both expressions, quotes the
// part and shows the text (both ends of a long one).
testing::AssertionResult holds(const char* text_expression, const char* part_expression,
                               const std::string& text, const std::string& part);

#endif  // STUDENT_RANK_TESTS_TEXT_H
