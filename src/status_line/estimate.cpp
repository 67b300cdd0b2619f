#include "status_line/estimate.h"

#include <algorithm>
#include <cmath>

namespace {

// What each step of a run costs, in nanoseconds, as the shipped build spends
// it on 2,000,000 to 20,000,000 students with 10 to 100 grades (bench/
// stage_costs; measurements/progress_cost.txt). The percentage is the share
// of these; the time left uses their ratios only until the run has shown its
// own pace of each stage.
constexpr double kDrawRowNs = 40;
constexpr double kDrawCellNs = 6;
constexpr double kRankRowNs = 20;
constexpr double kRankCellNs = 2;
constexpr double kCopyCellNs = 6;
constexpr double kSortStepNs = 3;
// A lookup stores into a row of the rank table: the wider the rows, the
// fewer of them share a cache line.
constexpr double kLookupRowNs = 11;
constexpr double kLookupCellNs = 0.13;
constexpr double kPrintRowNs = 30;
constexpr double kPrintCellNs = 7.7;
constexpr double kReleaseRowNs = 5;
constexpr double kReleaseCellNs = 0.7;

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) * 1e-9;
}

// m log2 m - m / ln 2: the steps that a heap sort spends on its pops from a
// heap of m elements down to an empty one, within a term linear in m.
double pop_steps(double m) {
  return m > 1 ? m * std::log2(m) - m / std::log(2.0) : 0;
}

// The part of a column's copy and heap sort done once `pops` of its pops
// are: the copy and the building of the heap, taken as a few steps an
// element, come first, then pops that cost the depth of the heap left.
double sort_fraction(double students, double pops) {
  const double before_pops = students * (kCopyCellNs / kSortStepNs + 2);
  const double total = before_pops + pop_steps(students);
  if (total <= 0) {
    return 1;
  }
  return (before_pops + pop_steps(students) - pop_steps(students - pops)) / total;
}

// The seconds that a grade position takes, for a run past its first one.
// Every grade position does the same work, but the machine's pace may
// change during a run: the time of those done since the last one seen begin
// weighs a third, against what was known before. Half let one grade
// position slowed by a passing load push the time left a quarter too high
// (5,000,000 x 40 in tests/tools/data/progress_traces).
double column_seconds(const Snapshot& seen, Estimator& memory) {
  if (memory.column_position < 0 || seen.position < memory.column_position) {
    memory.column_seconds = seconds_between(seen.first_sort_ns, seen.sort_ns) / seen.position;
  } else if (seen.position > memory.column_position) {
    const double latest = seconds_between(memory.column_sort_ns, seen.sort_ns) /
                          (seen.position - memory.column_position);
    memory.column_seconds = (2 * memory.column_seconds + latest) / 3;
  }
  memory.column_position = seen.position;
  memory.column_sort_ns = seen.sort_ns;
  return memory.column_seconds;
}

}  // namespace

RunModel model_run(int students_number, int grades_number, bool printing, bool stops_at_tables,
                   std::int64_t started_ns) {
  const double students = std::max(students_number, 0);
  const double cells = std::max(grades_number, 0);
  RunModel run;
  run.students = students_number;
  run.grades = grades_number;
  run.started_ns = started_ns;
  run.draw_row = kDrawRowNs + cells * kDrawCellNs;
  run.rank_row = kRankRowNs + cells * kRankCellNs;
  run.sort_column =
      students * kCopyCellNs + (students > 1 ? kSortStepNs * students * std::log2(students) : 0);
  run.lookup_row = kLookupRowNs + cells * kLookupCellNs;
  run.tables = students * (run.draw_row + run.rank_row);
  run.column = run.sort_column + students * run.lookup_row;
  const double release_row = kReleaseRowNs + cells * kReleaseCellNs;
  if (printing && stops_at_tables) {
    run.ending = 0;
  } else if (printing) {
    run.print_row = kPrintRowNs + cells * kPrintCellNs;
    run.ending = 2 * students * (run.print_row + release_row);
  } else {
    run.ending = 2 * students * release_row;
  }
  return run;
}

double work_fraction(const RunModel& run, const Snapshot& seen) {
  const double students = std::max(run.students, 0);
  const double rows = std::max(seen.rows, 0);
  const double position = std::max(seen.position, 0);
  double done = 0;
  switch (seen.stage) {
    case ProgressStage::kIdle:
      break;
    case ProgressStage::kDrawing:
      done = rows * run.draw_row;
      break;
    case ProgressStage::kBuildingRanks:
      done = students * run.draw_row + rows * run.rank_row;
      break;
    case ProgressStage::kSorting:
      done = run.tables + position * run.column + run.sort_column * sort_fraction(students, rows);
      break;
    case ProgressStage::kLookingUp:
      done = run.tables + position * run.column + run.sort_column + rows * run.lookup_row;
      break;
    case ProgressStage::kPrinting:
      done = run.tables + std::max(run.grades, 0) * run.column + rows * run.print_row;
      break;
  }
  const double total = run.tables + std::max(run.grades, 0) * run.column + run.ending;
  return total > 0 ? std::clamp(done / total, 0.0, 1.0) : 0;
}

// Each stage's time per unit is the one the run took where it has been
// through the stage, and elsewhere the model's, scaled by the run's pace so
// far against the model.
double time_left(const RunModel& run, const Snapshot& seen, std::int64_t now, Estimator& memory) {
  const double students = std::max(run.students, 0);
  const double grades = std::max(run.grades, 0);
  const double rows = std::max(seen.rows, 0);
  // The columns and the ending, predicted from `scale` seconds a nanosecond
  // of the model, from grade position `from` on.
  const auto columns_and_ending = [&](double scale, double from) {
    return (grades - from) * run.column * scale + run.ending * scale;
  };
  switch (seen.stage) {
    case ProgressStage::kIdle:
      return -1;
    case ProgressStage::kDrawing: {
      if (rows <= 0) {
        return -1;
      }
      const double spent = seconds_between(seen.drawing_ns, now);
      const double scale = spent / (rows * run.draw_row);
      return (students - rows) * spent / rows + students * run.rank_row * scale +
             columns_and_ending(scale, 0);
    }
    case ProgressStage::kBuildingRanks: {
      const double drawing = seconds_between(seen.drawing_ns, seen.ranks_ns);
      const double spent = seconds_between(seen.ranks_ns, now);
      const double scale = (drawing + spent) / (students * run.draw_row + rows * run.rank_row);
      const double rank_row = rows > 0 ? spent / rows : run.rank_row * scale;
      return (students - rows) * rank_row + columns_and_ending(scale, 0);
    }
    case ProgressStage::kSorting:
    case ProgressStage::kLookingUp: {
      const double tables = seconds_between(seen.drawing_ns, seen.first_sort_ns);
      const double scale = tables / run.tables;
      const double position = seen.position;
      const double in_column = seconds_between(seen.sort_ns, now);
      if (seen.position > 0) {
        const double column = column_seconds(seen, memory);
        const double ranking = seconds_between(seen.drawing_ns, seen.sort_ns);
        const double pace = ranking / (run.tables + position * run.column);
        return std::max(column - in_column, 0.0) + (grades - position - 1) * column +
               run.ending * pace;
      }
      double column = 0;
      double current = 0;  // the rest of grade position 0
      if (seen.stage == ProgressStage::kSorting) {
        const double lookups = students * run.lookup_row * scale;
        // From its first pops on, the sort's own pace; before, the model's.
        const double sort = seen.rows > 0 ? in_column / sort_fraction(students, rows)
                                          : std::max(run.sort_column * scale, in_column);
        column = sort + lookups;
        current = column - in_column;
      } else {
        const double sort = seconds_between(seen.sort_ns, seen.lookup_ns);
        const double looking = seconds_between(seen.lookup_ns, now);
        const double lookup_row = rows > 0 ? looking / rows : run.lookup_row * scale;
        column = sort + students * lookup_row;
        current = (students - rows) * lookup_row;
      }
      const double pace = (tables + column) / (run.tables + run.column);
      return current + (grades - 1) * column + run.ending * pace;
    }
    case ProgressStage::kPrinting: {
      const double spent = seconds_between(seen.printing_ns, now);
      const double ranking = seconds_between(seen.drawing_ns, seen.printing_ns);
      const double pace = ranking / (run.tables + grades * run.column);
      const double print_row = rows > 0 ? spent / rows : run.print_row * pace;
      const double release = run.ending - 2 * students * run.print_row;
      return std::max(2 * students - rows, 0.0) * print_row + release * pace;
    }
  }
  return -1;
}

Figures estimate(const RunModel& run, const Snapshot& seen, std::int64_t now, Estimator& memory) {
  Figures figures;
  figures.percent = static_cast<int>(std::min(work_fraction(run, seen), 0.99) * 100);
  figures.elapsed = seconds_between(run.started_ns, now);
  figures.raw_left = time_left(run, seen, now, memory);
  const double left = figures.raw_left;
  if (figures.elapsed >= 1 && left >= 0 &&
      (memory.shown_left < 0 || left < memory.shown_left || left > 1.1 * memory.shown_left + 1)) {
    memory.shown_left = left;
  }
  if (figures.elapsed >= 1) {
    figures.left = memory.shown_left;
  }
  return figures;
}
