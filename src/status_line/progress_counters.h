// How far a run has got, as the run's routines record it for the status
// line: a few plain stores, cheap enough for every row, and a clock reading
// at each new stage. The routines include this header alone; the line that
// reads the counters is behind status_line/status_line.h.
//
// Every store here is inlined, so that the profile counts no call of the
// status line's bookkeeping in the routines that it measures.
#ifndef STUDENT_RANK_STATUS_LINE_PROGRESS_COUNTERS_H
#define STUDENT_RANK_STATUS_LINE_PROGRESS_COUNTERS_H

#include <cstdint>
#include <ctime>

// The stages of a run, in the order in which they come.
enum class ProgressStage : int {
  kIdle,
  kDrawing,        // generate_grades: `rows` rows filled
  kBuildingRanks,  // generate_ranks: `rows` rows set to -1
  kSorting,        // sort_students: grade position `position` copied, `rows` pops of its sort done
  kLookingUp,      // sort_students: `rows` ranks of grade position `position` stored
  kPrinting,       // print_student_array: `rows` rows of both tables printed
};

// Written by the run, read by the timer signal's handler. The ints are
// sig_atomic_t in all but name (the status line's source checks that they
// are the same type), so that `rows` is a single store that a signal cannot
// split. The other fields change together, within an odd `changes`: a
// handler that finds it odd interrupted a change and reads none of them. The
// times are of the run's running clock (progress_running_ns), when each
// stage began.
struct ProgressCounters {
  volatile int changes;
  volatile int stage;
  volatile int position;
  volatile int rows;
  volatile std::int64_t drawing_ns;
  volatile std::int64_t ranks_ns;
  volatile std::int64_t first_sort_ns;  // grade position 0's sort: the ranking's start
  volatile std::int64_t sort_ns;        // the current grade position's sort
  volatile std::int64_t lookup_ns;      // the current grade position's lookups
  volatile std::int64_t printing_ns;
};

extern ProgressCounters progress_counters;

// Nanoseconds that the process has spent stopped by a terminal (from SIGTSTP
// to SIGCONT) since the line's timer started: they count in no pace. Added
// to by a signal handler, hence read and written as one atomic access.
extern std::int64_t progress_stopped_ns;

// The monotonic clock less the time spent stopped, in nanoseconds.
[[gnu::always_inline]] inline std::int64_t progress_running_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec -
         __atomic_load_n(&progress_stopped_ns, __ATOMIC_RELAXED);
}

// Records that the run has reached `stage`, at grade position `position`
// for the stages of the ranking, with no row of it done yet, and when.
// Called once a stage: the clock is read at most 2 G + 3 times a run.
[[gnu::always_inline]] inline void progress_stage(ProgressStage stage, int position) {
  const std::int64_t now = progress_running_ns();
  progress_counters.changes = progress_counters.changes + 1;
  progress_counters.rows = 0;
  progress_counters.stage = static_cast<int>(stage);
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

// Records that `rows` rows of the stage are done.
[[gnu::always_inline]] inline void progress_rows(int rows) {
  progress_counters.rows = rows;
}

// Records one more printed row, of either table: the printing stage counts
// the rows of both.
[[gnu::always_inline]] inline void progress_row_printed() {
  progress_counters.rows = progress_counters.rows + 1;
}

#endif  // STUDENT_RANK_STATUS_LINE_PROGRESS_COUNTERS_H
