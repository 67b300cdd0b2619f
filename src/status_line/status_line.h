// The status line of a long run on a terminal.
//
// While a run goes on, the routines of the run store how far they have got
// in `progress_counters`: plain stores, cheap enough for every row, and a
// clock reading at each new stage. When standard error is a terminal, a
// timer signal redraws one line there from those counters, at most 10 times
// a second and only once the run has gone on for half a second: the stage,
// the whole run's percentage, the elapsed time and an estimate of the time
// left. The line is drawn only while the process is in the terminal's
// foreground, never waits for the terminal, and writes no escape sequence
// to a dumb one. Nothing else of the run changes: standard output, the exit
// status and the calls of the run's routines stay as they are without a
// terminal.
#ifndef STUDENT_RANK_STATUS_LINE_STATUS_LINE_H
#define STUDENT_RANK_STATUS_LINE_STATUS_LINE_H

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>

// The stages of a run, in the order in which they come.
enum class ProgressStage : std::sig_atomic_t {
  kIdle,
  kDrawing,        // generate_grades: `rows` rows filled
  kBuildingRanks,  // generate_ranks: `rows` rows set to -1
  kSorting,        // sort_students: grade position `position` copied and sorted
  kLookingUp,      // sort_students: `rows` ranks of grade position `position` stored
  kPrinting,       // print_student_array: `rows` rows of both tables printed
};

// Written by the run, read by the timer signal's handler. `rows` is a single
// store that a signal cannot split; the other fields change together, within
// an odd `changes` (a handler that finds it odd interrupted a change and
// reads none of them). The times are of the run's running clock
// (progress_running_ns), when each stage began.
struct ProgressCounters {
  volatile std::sig_atomic_t changes;
  volatile std::sig_atomic_t stage;
  volatile std::sig_atomic_t position;
  volatile std::sig_atomic_t rows;
  volatile std::int64_t drawing_ns;
  volatile std::int64_t ranks_ns;
  volatile std::int64_t first_sort_ns;  // grade position 0's sort: the ranking's start
  volatile std::int64_t sort_ns;        // the current grade position's sort
  volatile std::int64_t lookup_ns;      // the current grade position's lookups
  volatile std::int64_t printing_ns;
};

extern ProgressCounters progress_counters;

// Nanoseconds that the process has spent stopped by a terminal (from SIGTSTP
// to SIGCONT) since the line's timer started: they count in no pace.
extern std::atomic<std::int64_t> progress_stopped_ns;
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "read in a signal handler");

// The monotonic clock less the time spent stopped, in nanoseconds. Inlined,
// as the stores are, so that the profile counts no call of it.
[[gnu::always_inline]] inline std::int64_t progress_running_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec -
         progress_stopped_ns.load(std::memory_order_relaxed);
}

// Records that the run has reached `stage`, at grade position `position`
// for the stages of the ranking, with no row of it done yet, and when.
// Called once a stage: the clock is read at most 2 G + 3 times a run.
// Inlined, so that the profile counts no call of it.
[[gnu::always_inline]] inline void progress_stage(ProgressStage stage, int position) {
  const std::int64_t now = progress_running_ns();
  progress_counters.changes = progress_counters.changes + 1;
  progress_counters.rows = 0;
  progress_counters.stage = static_cast<std::sig_atomic_t>(stage);
  progress_counters.position = position;
  switch (stage) {
    case ProgressStage::kIdle:
      break;
    case ProgressStage::kDrawing:
      progress_counters.drawing_ns = now;
      break;
    case ProgressStage::kBuildingRanks:
      progress_counters.ranks_ns = now;
      break;
    case ProgressStage::kSorting:
      progress_counters.sort_ns = now;
      if (position == 0) {
        progress_counters.first_sort_ns = now;
      }
      break;
    case ProgressStage::kLookingUp:
      progress_counters.lookup_ns = now;
      break;
    case ProgressStage::kPrinting:
      progress_counters.printing_ns = now;
      break;
  }
  progress_counters.changes = progress_counters.changes + 1;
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

// To be called before the tables are printed. When standard output may
// reach the screen (a terminal, or a pipe or socket whose reader may be a
// pager that owns it), the line is erased and shown no more; otherwise (a
// file, /dev/null) it goes on with the printing stage. Leaves errno as it
// was.
void progress_printing();

// Stops the timer and erases the line if it was shown and the process is
// in the foreground, leaving the cursor where it was before the run; to be
// called before anything else is written to standard error. Leaves errno as
// it was.
void progress_stop();

#endif  // STUDENT_RANK_STATUS_LINE_STATUS_LINE_H
