/*
 * Reads whole files for tests and checks that one text holds another, cutting a long text down to
 * its two ends in the failure message.
 */
#include "text.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Enough of a text's ends for a failure message.
constexpr std::size_t kShownEnd = 2048;

std::string shown(const std::string& text) {
  if (text.size() <= 2 * kShownEnd) {
    return text;
  }
  // A text of 5000 bytes gives its first 2048, a note that 904 bytes are left out, and its last
  // 2048.
  return text.substr(0, kShownEnd) + "\n[... " + std::to_string(text.size() - 2 * kShownEnd) +
         " bytes left out ...]\n" + text.substr(text.size() - kShownEnd);
}

}  // namespace

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

testing::AssertionResult holds(const char* text_expression, const char* part_expression,
                               const std::string& text, const std::string& part) {
  // An empty part is found at position 0, so it holds in every text, even an empty one.
  if (text.find(part) != std::string::npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << text_expression << " does not hold " << part_expression << ", which is (" << part.size()
         << " bytes):\n<<<\n"
         << part << "\n>>>\n"
         << text_expression << " is (" << text.size() << " bytes):\n<<<\n"
         << shown(text) << "\n>>>";
}
