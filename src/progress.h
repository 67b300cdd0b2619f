// The status line of a long run on a terminal.
//
// While a run goes on, the routines of the run store how far they have got
// in `progress_counters`: plain stores, cheap enough for every row. When
// standard error is a terminal, a timer signal redraws one line there from
// those counters, at most 10 times a second and only once the run has gone
// on for half a second: the stage, the whole run's percentage, the elapsed
// time and an estimate of the time left. Nothing else of the run changes:
// standard output, the exit status and the calls of the run's routines stay
// as they are without a terminal.
#ifndef STUDENT_RANK_PROGRESS_H
#define STUDENT_RANK_PROGRESS_H

#include <csignal>

// The stages of a run, in the order in which they come.
enum class ProgressStage : std::sig_atomic_t {
  kIdle,
  kDrawing,        // generate_grades: `rows` rows filled
  kBuildingRanks,  // generate_ranks: `rows` rows set to -1
  kSorting,        // sort_students: grade position `position` copied and sorted
  kLookingUp,      // sort_students: `rows` ranks of grade position `position` stored
  kPrinting,       // print_student_array: `rows` rows of both tables printed
};

// Written by the run, read by the timer signal's handler: each field is a
// single store that a signal cannot split.
struct ProgressCounters {
  volatile std::sig_atomic_t stage;
  volatile std::sig_atomic_t position;
  volatile std::sig_atomic_t rows;
};

extern ProgressCounters progress_counters;

// Records that the run has reached `stage`, at grade position `position`
// for the stages of the ranking, with no row of it done yet. The stores come
// in the order that never shows more done than is: a signal between them
// sees the previous stage with no row done, or the new stage at the
// previous grade position.
[[gnu::always_inline]] inline void progress_stage(ProgressStage stage, int position) {
  progress_counters.rows = 0;
  progress_counters.stage = static_cast<std::sig_atomic_t>(stage);
  progress_counters.position = position;
}

// Records that `rows` rows of the stage are done. Inlined: it is one store
// in a loop over millions of rows, and the profile counts no call of it.
[[gnu::always_inline]] inline void progress_rows(int rows) {
  progress_counters.rows = rows;
}

// Records one more printed row, of either table: the printing stage counts
// the rows of both.
[[gnu::always_inline]] inline void progress_row_printed() {
  progress_counters.rows = progress_counters.rows + 1;
}

// Starts the line's timer for a run of these counts when standard error is
// a terminal; does nothing otherwise. `printing` tells whether the run
// prints its tables. Leaves errno as it was.
void progress_start(int students_number, int grades_number, bool printing);

// To be called before the tables are printed. When standard output is a
// terminal, the line is erased and shown no more; otherwise it goes on with
// the printing stage. Leaves errno as it was.
void progress_printing();

// Stops the timer and erases the line if it was shown, leaving the cursor
// where it was before the run; to be called before anything else is
// written to standard error. Leaves errno as it was.
void progress_stop();

#endif  // STUDENT_RANK_PROGRESS_H
