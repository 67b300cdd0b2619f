// Linked into every GoogleTest program of the suite: after a failed
// comparison of two strings, each line made of one character repeated
// (a table's separator, say) that differs between them is named with the
// lengths of both sides, which GoogleTest's listing leaves to be counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The text of a string as GoogleTest prints it ("...", C escapes, and ""
// between pieces after a hex escape); false when `shown` is not one.
bool unquote(const std::string& shown, std::string& text) {
  if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') {
    return false;
  }
  text.clear();
  for (std::size_t at = 1; at + 1 < shown.size(); ++at) {
    const char c = shown[at];
    if (c == '"' && shown.compare(at, 2, "\"\"") == 0) {
      ++at;
      continue;
    }
    if (c != '\\' || at + 2 >= shown.size()) {
      text += c;
      continue;
    }
    const char next = shown[++at];
    switch (next) {
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case 'x': {
        std::size_t end = at + 1;
        while (end < shown.size() - 1 &&
               std::isxdigit(static_cast<unsigned char>(shown[end])) != 0) {
          ++end;
        }
        text +=
            static_cast<char>(std::strtol(shown.substr(at + 1, end - at - 1).c_str(), nullptr, 16));
        at = end - 1;
        break;
      }
      default:
        text += next;
    }
  }
  return true;
}

// The expressions and string values of an equality's failure message.
std::vector<std::pair<std::string, std::string>> compared(const std::string& message) {
  std::vector<std::pair<std::string, std::string>> values;
  std::istringstream lines(message);
  std::string line;
  std::string expression;
  std::string text;
  bool within = false;
  while (std::getline(lines, line)) {
    if (line == "Expected equality of these values:") {
      within = true;
    } else if (within && line.rfind("    Which is: ", 0) == 0 && !expression.empty()) {
      if (unquote(line.substr(14), text)) {
        values.emplace_back(expression, text);
      }
      expression.clear();
    } else if (within && line.rfind("  ", 0) == 0 && line.rfind("   ", 0) != 0) {
      expression = line.substr(2);
      if (unquote(expression, text)) {
        values.emplace_back("the literal", text);
        expression.clear();
      }
    } else if (within) {
      break;
    }
  }
  return values;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// "22 of '-'" for a line of one character repeated, else its length.
std::string described(const std::string& line) {
  if (line.size() >= 2 && line.find_first_not_of(line[0]) == std::string::npos) {
    return std::to_string(line.size()) + " of '" + line[0] + "'";
  }
  return "a line of " + std::to_string(line.size()) + " characters";
}

bool repeated(const std::string& line) {
  return line.size() >= 2 && line.find_first_not_of(line[0]) == std::string::npos;
}

class RepeatedLines : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) {
      return;
    }
    const auto values = compared(result.message());
    if (values.size() != 2) {
      return;
    }
    const std::vector<std::string> left = split_lines(values[0].second);
    const std::vector<std::string> right = split_lines(values[1].second);
    std::string said;
    for (std::size_t n = 0; n < std::min(left.size(), right.size()); ++n) {
      if (left[n] != right[n] && (repeated(left[n]) || repeated(right[n]))) {
        said += "  line " + std::to_string(n + 1) + ": " + described(left[n]) + " in " +
                values[0].first + ", " + described(right[n]) + " in " + values[1].first + "\n";
      }
    }
    if (!said.empty()) {
      std::printf("--- lines of one repeated character that differ:\n%s", said.c_str());
      std::fflush(stdout);
    }
  }
};

// GoogleTest owns the listener once appended, before main.
const bool appended = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new RepeatedLines);
  return true;
}();

}  // namespace
