// The status line of a long run on a terminal.
//
// While a run goes on, its routines record how far they have got
// (status_line/progress_counters.h). When standard error is a terminal, a
// timer signal redraws one line there from those counters, at most 10 times
// a second and only once the run has gone on for half a second from its
// process's start and has at least half a second left: the stage, the
// share of the work done, the elapsed time and an estimate of the time
// left, with any stop of the process (Ctrl-Z, SIGSTOP, a debugger) taken
// out of both. The line is drawn only while the process is in the
// terminal's foreground and the terminal is in canonical mode (no pager or
// editor owns it), never waits for the terminal while the run works, writes
// no escape sequence to a dumb one, and is erased however the run ends:
// normally, by an error, or by a signal that ends it. No other process is
// started. Nothing else of the run changes: standard output, the exit
// status and the calls of the run's routines stay as they are without a
// terminal.
#ifndef STUDENT_RANK_STATUS_LINE_STATUS_LINE_H
#define STUDENT_RANK_STATUS_LINE_STATUS_LINE_H

#include "output/standard_output.h"
#include "status_line/progress_counters.h"

// Starts the line's timer for a run of these counts when standard error is
// a terminal; does nothing otherwise. `printing` tells whether the run
// prints its tables, into standard output `output`. Leaves errno as it was.
void progress_start(int students_number, int grades_number, bool printing,
                    const OutputFile& output);

// To be called before the tables are printed. When standard output may
// reach the screen (a terminal, or a pipe or socket whose reader may be a
// pager that owns it), the line is stopped and erased as progress_stop
// does, the tables waiting for a stopped terminal as they would for their
// own writes to it; otherwise (a file, /dev/null) it goes on with the
// printing stage. Leaves errno as it was.
void progress_printing();

// Stops the timer and erases the line if it was shown, the process is in
// the foreground and the terminal in canonical mode, leaving the cursor at
// the start of the line, where it was before the run; to be called once
// standard output is closed, before anything else is written to standard
// error. A terminal that takes nothing now (stopped with Ctrl-S, or not
// read) is waited for up to 10 seconds, and the line is left on it past
// that. Leaves errno as it was.
void progress_stop();

#endif  // STUDENT_RANK_STATUS_LINE_STATUS_LINE_H
