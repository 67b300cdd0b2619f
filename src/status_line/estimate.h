// The status line's figures, from what the counters show: how much of the
// run's work is done, and how long the rest will take. Pure functions of a
// snapshot of the counters, the model of the run and the time, so that they
// can be checked against recorded runs without a terminal; nothing here
// reads a clock or a global.
#ifndef STUDENT_RANK_STATUS_LINE_ESTIMATE_H
#define STUDENT_RANK_STATUS_LINE_ESTIMATE_H

#include <cstdint>

#include "status_line/progress_counters.h"

// The model of the run in hand: the nanoseconds of work that each unit of
// each stage is predicted to take, and when the run started.
struct RunModel {
  int students = 0;
  int grades = 0;
  double draw_row = 0;
  double rank_row = 0;
  double sort_column = 0;  // copy and heap sort of one column
  double lookup_row = 0;
  double print_row = 0;  // 0 when the line does not cover the printing
  double ending = 0;     // what the line covers after the ranking: printing, release
  double tables = 0;     // both tables built
  double column = 0;     // one grade position sorted and looked up
  std::int64_t started_ns = 0;
};

// The model of a run of these counts that started at `started_ns`.
// `printing`: it prints its tables; `stops_at_tables`: the line is erased
// before they are printed, so that it covers the ranking alone.
RunModel model_run(int students, int grades, bool printing, bool stops_at_tables,
                   std::int64_t started_ns);

// The counters' fields as one change left them.
struct Snapshot {
  ProgressStage stage = ProgressStage::kIdle;
  int position = 0;
  int rows = 0;
  std::int64_t drawing_ns = 0;
  std::int64_t ranks_ns = 0;
  std::int64_t first_sort_ns = 0;
  std::int64_t sort_ns = 0;
  std::int64_t lookup_ns = 0;
  std::int64_t printing_ns = 0;
};

// The share of the work that the line covers done at `seen`, from 0 to 1,
// by the model's costs of the stages and rows done. A clock plays no part:
// a stop from outside or a busy machine never moves it.
double work_fraction(const RunModel& run, const Snapshot& seen);

// What the estimate keeps from one call to the next.
struct Estimator {
  // The last grade position seen begin, and the time that one takes.
  int column_position = -1;
  std::int64_t column_sort_ns = 0;
  double column_seconds = 0;
  // The time left last told, or -1 before one is.
  double shown_left = -1;
};

// The seconds that the run still needs, from what it has shown by `now`;
// negative when it has shown too little to tell.
double time_left(const RunModel& run, const Snapshot& seen, std::int64_t now, Estimator& memory);

struct Figures {
  int percent = 0;       // whole per cent of the work, at most 99
  double elapsed = 0;    // seconds of running since the start
  double left = -1;      // seconds left as the line tells them, or -1: none told
  double raw_left = -1;  // this moment's estimate, told or not (-1: none)
};

// The figures of the line at `now`. The time left is told from a second on
// (before, the run's pace is not known well enough), and does not rise by
// what the noise of a run's pace makes of it: only when the run has clearly
// slowed down.
Figures estimate(const RunModel& run, const Snapshot& seen, std::int64_t now, Estimator& memory);

#endif  // STUDENT_RANK_STATUS_LINE_ESTIMATE_H
