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

// Stores the longest form of the line that fits in `room` columns, drawn
// from the start of the terminal's line over whatever was there; returns
// its end. On a terminal that knows escape sequences, the line is drawn
// after ESC [ J (erase to the end of the screen) and the cursor is left at
// its start, so that the next line or the erase also clears what a terminal
// that reflows its lines made of this one when it was narrowed; on a dumb
// one it is padded with spaces to `room`. Words go first as the room
// shrinks: the stage's, then the elapsed time with its word, then the space
// before the time left; from 13 free columns a time figure under ten minutes
// has its word ("elapsed", "left", or "in" before the elapsed time; a
// longer figure needs a column more for each digit more), and where no
// worded form fits, the one figure told bare is the time left, never the
// elapsed time. Returns `out` itself when nothing fits. `out` has room for
// kLineBytes bytes.
char* write_line(char* out, const LineFigures& figures, int room, bool dumb);

// Stores what erases a line drawn in `room` columns and leaves the cursor at
// its start; returns its end.
char* write_erase(char* out, int room, bool dumb);

#endif  // STUDENT_RANK_STATUS_LINE_LINE_H
