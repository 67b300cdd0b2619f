#include "progress.h"

#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "decimal.h"

ProgressCounters progress_counters{};

namespace {

// How long a run goes on before the line first shows, and how often it is
// redrawn after that, in microseconds. Runs that end within half a second
// (a few hundred thousand students with 10 grades; measurements/
// progress_cost.txt) are over before anyone waits for them, and a line that
// flashed by would only leave a flicker.
constexpr long kFirstDrawMicroseconds = 500000;
constexpr long kRedrawMicroseconds = 100000;

// What each step of a run costs, in nanoseconds, as the shipped build spends
// it on 2,000,000 to 20,000,000 students with 10 to 100 grades (bench/
// stage_costs; measurements/progress_cost.txt): the run's percentage is its
// share of this estimate of the whole. Only the ratios matter; the time left
// comes from the run's own pace. The heap sort of a column records nothing
// while it works: its share, n log2 n steps, is estimated from the time.
constexpr double kDrawRowNs = 60;
constexpr double kDrawCellNs = 17;
constexpr double kRankRowNs = 60;
constexpr double kRankCellNs = 2;
constexpr double kCopyCellNs = 10;
constexpr double kSortStepNs = 4;
constexpr double kLookupCellNs = 20;
constexpr double kPrintRowNs = 50;
constexpr double kPrintCellNs = 15;

// The estimate of the run in hand, set before the timer starts.
struct RunEstimate {
  int students = 0;
  int grades = 0;
  double draw_row = 0;
  double rank_row = 0;
  double sort_column = 0;  // copy and heap sort of one column
  double lookup_row = 0;
  double print_row = 0;
  double tables = 0;  // both tables built
  double ranked = 0;  // every column ranked too
  double total = 0;
  timespec started{};
};

RunEstimate run;
bool timer_running = false;
volatile std::sig_atomic_t line_shown = 0;
struct sigaction previous_action {};

// The handler's own memory of the sort that it last saw going on: from when
// it first saw it, the sort is taken to go on at the pace of the run so far.
struct SortSighting {
  int position = -1;
  double seen_at = 0;
  double pace = 0;  // estimated nanoseconds of work per second
};
SortSighting sighting;

// The share of the run last shown: the line never goes back, whatever the
// estimate or a signal between the stores of a new stage make of it.
double shown_fraction = 0;

// The line last written, so that an unchanged line is not written again.
char last_line[256];
std::size_t last_length = 0;

double seconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// The estimated nanoseconds of work that the counters show done.
double work_done(ProgressStage stage, int position, int rows, double elapsed) {
  const int students = std::max(run.students, 0);
  switch (stage) {
    case ProgressStage::kIdle:
      return 0;
    case ProgressStage::kDrawing:
      return rows * run.draw_row;
    case ProgressStage::kBuildingRanks:
      return students * run.draw_row + rows * run.rank_row;
    case ProgressStage::kSorting: {
      const double before = run.tables + position * (run.sort_column + students * run.lookup_row);
      if (sighting.position != position) {
        sighting = {position, elapsed, elapsed > 0 ? before / elapsed : 0};
      }
      // Short of the whole sort, since its end is only a guess.
      return before +
             std::min((elapsed - sighting.seen_at) * sighting.pace, 0.95 * run.sort_column);
    }
    case ProgressStage::kLookingUp:
      return run.tables + position * (run.sort_column + students * run.lookup_row) +
             run.sort_column + rows * run.lookup_row;
    case ProgressStage::kPrinting:
      return run.ranked + rows * run.print_row;
  }
  return 0;
}

// Stores "M:SS", or "H:MM:SS" from an hour on, for whole `seconds`.
char* write_duration(char* out, long long seconds) {
  const long long minutes = seconds / 60;
  if (minutes >= 60) {
    out = write_decimal(out, static_cast<int>(std::min(minutes / 60, 99999LL)), 0, 1);
    *out++ = ':';
    out = write_decimal(out, static_cast<int>(minutes % 60), 0, 2);
  } else {
    out = write_decimal(out, static_cast<int>(minutes), 0, 1);
  }
  *out++ = ':';
  return write_decimal(out, static_cast<int>(seconds % 60), 0, 2);
}

// Stores the text of the line, without control characters, and returns its
// end. `out` has room for 160 bytes.
char* write_status(char* out, double elapsed) {
  const auto stage = static_cast<ProgressStage>(progress_counters.stage);
  const int position = progress_counters.position;
  const int rows = progress_counters.rows;
  const double done = work_done(stage, position, rows, elapsed);
  const double estimate = run.total > 0 ? std::clamp(done / run.total, 0.0, 0.99) : 0.0;
  shown_fraction = std::max(shown_fraction, estimate);
  const double fraction = shown_fraction;
  switch (stage) {
    case ProgressStage::kIdle:
    case ProgressStage::kDrawing:
      out = write_text(out, "drawing the grades");
      break;
    case ProgressStage::kBuildingRanks:
      out = write_text(out, "preparing the rank table");
      break;
    case ProgressStage::kSorting:
    case ProgressStage::kLookingUp:
      out = write_text(out, "ranking grade position ");
      out = write_decimal(out, position + 1, 0, 1);
      out = write_text(out, " of ");
      out = write_decimal(out, run.grades, 0, 1);
      break;
    case ProgressStage::kPrinting:
      out = rows < run.students ? write_text(out, "printing the grades")
                                : write_text(out, "printing the ranks");
      break;
  }
  out = write_text(out, "  ");
  out = write_decimal(out, static_cast<int>(fraction * 100), 0, 1);
  out = write_text(out, "%  ");
  out = write_duration(out, static_cast<long long>(elapsed));
  out = write_text(out, " elapsed");
  // Under a second, the pace of the run is not known well enough.
  if (elapsed >= 1 && fraction > 0) {
    const double left = elapsed * (1 - fraction) / fraction;
    out = write_text(out, ", about ");
    out = write_duration(out, static_cast<long long>(std::min(std::ceil(left), 3.6e8)));
    out = write_text(out, " left");
  }
  return out;
}

// Redraws the line from the counters, fitted to the terminal's width with
// its last column left free, so that the line never wraps and a carriage
// return always goes back to its start. Only async-signal-safe calls.
void redraw(int /*signal_number*/) {
  const int saved_errno = errno;
  char line[sizeof last_line];
  line[0] = '\r';
  char* const text = line + 1;
  char* end = write_status(text, seconds_since(run.started));
  winsize size{};
  const int columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? static_cast<int>(size.ws_col)
                          : 80;
  end = std::min(end, text + std::max(columns - 1, 0));
  end = write_text(end, "\033[K");
  const auto length = static_cast<std::size_t>(end - line);
  if (length != last_length || std::memcmp(line, last_line, length) != 0) {
    // A line that cannot be written now is simply not shown.
    if (write(STDERR_FILENO, line, length) > 0) {
      line_shown = 1;
      std::memcpy(last_line, line, length);
      last_length = length;
    }
  }
  errno = saved_errno;
}

void estimate_run(int students_number, int grades_number, bool printing) {
  const double students = std::max(students_number, 0);
  const double cells = std::max(grades_number, 0);
  run.students = students_number;
  run.grades = grades_number;
  run.draw_row = kDrawRowNs + cells * kDrawCellNs;
  run.rank_row = kRankRowNs + cells * kRankCellNs;
  run.sort_column =
      students * kCopyCellNs + (students > 1 ? kSortStepNs * students * std::log2(students) : 0);
  run.lookup_row = kLookupCellNs;
  run.print_row = printing ? kPrintRowNs + cells * kPrintCellNs : 0;
  run.tables = students * (run.draw_row + run.rank_row);
  run.ranked = run.tables + cells * (run.sort_column + students * run.lookup_row);
  run.total = run.ranked + 2 * students * run.print_row;
}

}  // namespace

void progress_start(int students_number, int grades_number, bool printing) {
  const int saved_errno = errno;
  if (!timer_running && isatty(STDERR_FILENO) != 0) {
    estimate_run(students_number, grades_number, printing);
    progress_stage(ProgressStage::kIdle, 0);
    sighting = SortSighting{};
    shown_fraction = 0;
    last_length = 0;
    clock_gettime(CLOCK_MONOTONIC, &run.started);
    struct sigaction action {};
    action.sa_handler = redraw;
    // Restarted, a write of the tables that the signal interrupts goes on
    // instead of failing with EINTR and being reported as a write error.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    const itimerval timer{{0, kRedrawMicroseconds}, {0, kFirstDrawMicroseconds}};
    if (sigaction(SIGALRM, &action, &previous_action) == 0) {
      timer_running = setitimer(ITIMER_REAL, &timer, nullptr) == 0;
      if (!timer_running) {
        sigaction(SIGALRM, &previous_action, nullptr);
      }
    }
  }
  errno = saved_errno;
}

void progress_printing() {
  const int saved_errno = errno;
  if (isatty(STDOUT_FILENO) != 0) {
    progress_stop();
  } else {
    progress_stage(ProgressStage::kPrinting, 0);
  }
  errno = saved_errno;
}

void progress_stop() {
  if (!timer_running) {
    return;
  }
  const int saved_errno = errno;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  // Ignoring the signal discards one that is already pending; the handler
  // cannot run again after this.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGALRM, &ignore, nullptr);
  if (line_shown != 0) {
    const char erase[] = "\r\033[K";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, erase, sizeof erase - 1);
    line_shown = 0;
  }
  sigaction(SIGALRM, &previous_action, nullptr);
  timer_running = false;
  errno = saved_errno;
}
