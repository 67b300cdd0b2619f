// The text of the status line: a pure formatter over the figures, the
// terminal's width and its kind, writing into a caller's buffer (no
// allocation, so that a signal handler may call it).
#ifndef STUDENT_RANK_STATUS_LINE_LINE_H
#define STUDENT_RANK_STATUS_LINE_LINE_H

#include <cstddef>

#include "status_line/progress_counters.h"

// The widest line drawn, whatever the terminal's width: every form of the
// line is far shorter, and a dumb terminal's padding covers it.
constexpr int kWidestLine = 200;
// A line with its carriage return and its padding or erase.
constexpr std::size_t kLineBytes = kWidestLine + 16;

struct LineFigures {
  ProgressStage stage = ProgressStage::kIdle;
  int position = 0;  // the grade position being ranked, from 0
  int grades = 0;
  bool printing_ranks = false;  // the printing stage has reached the rank table
  int percent = 0;
  long long elapsed = 0;  // whole seconds
  long long left = -1;    // whole seconds, or -1: none told
};

// Stores a carriage return, the longest form of the line that fits in
// `room` columns, and what clears the rest of the terminal's line (ESC [ K,
// or on a dumb terminal spaces to `room`); returns its end. Words go first
// as the room shrinks (the stage's, then each time figure's, which stays
// while 14 columns are free), the figures last; returns `out` itself when
// not even they fit. `out` has room for kLineBytes bytes.
char* write_line(char* out, const LineFigures& figures, int room, bool dumb);

// Stores what erases a line drawn in `room` columns and leaves the cursor at
// its start; returns its end.
char* write_erase(char* out, int room, bool dumb);

#endif  // STUDENT_RANK_STATUS_LINE_LINE_H
