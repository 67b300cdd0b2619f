/*
 * Points descriptor 1 itself at a temporary file, so that output through printf and write alike
 * lands there, then reads the file back; next_row_number parses a row captured this way.
 */
#include "capture_stdout.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "heapsort.h"

std::string capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  std::FILE* sink = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  if (sink == nullptr || saved < 0 || dup2(fileno(sink), STDOUT_FILENO) < 0) {
    throw std::runtime_error("cannot redirect stdout");
  }
  body();
  // Pushes what stdio still buffers into the file before descriptor 1 points back.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string bytes;
  std::rewind(sink);
  for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) {
    bytes.push_back(static_cast<char>(c));
  }
  std::fclose(sink);
  return bytes;
}

int next_row_number() {
  int unused = 0;
  const std::string line = capture_stdout([&] { print_array(&unused, 0); });
  int number = -1;
  if (std::sscanf(line.c_str(), "(%d)", &number) != 1) {
    throw std::runtime_error("not a numbered row: " + line);
  }
  // The captured row used up its number: after "(007)" the next is 8.
  return number + 1;
}
