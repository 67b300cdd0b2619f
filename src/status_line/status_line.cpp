#include "status_line/status_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "decimal.h"

ProgressCounters progress_counters{};
std::atomic<std::int64_t> progress_stopped_ns{0};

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
// stage_costs; measurements/progress_cost.txt). Only their ratios matter,
// and only until the run has shown its own: the time left comes from the
// pace that the run measures of each stage as it goes, and these predict
// only the stages that it has not reached yet.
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

// The widest line drawn, whatever the terminal's width: every form of the
// line is far shorter, and a dumb terminal's padding covers it.
constexpr int kWidestLine = 200;
// A line with its carriage return, padding or erase, and the final erase.
constexpr std::size_t kLineBytes = kWidestLine + 16;

// The model of the run in hand, set before the timer starts: the
// nanoseconds of work that each unit of each stage is predicted to take.
struct RunModel {
  int students = 0;
  int grades = 0;
  double draw_row = 0;
  double rank_row = 0;
  double sort_column = 0;  // copy and heap sort of one column
  double lookup_row = 0;
  double print_row = 0;
  double release_row = 0;  // a row of either table released
  double ending = 0;       // both tables printed and released
  double tables = 0;       // both tables built
  double column = 0;       // one grade position sorted and looked up
  std::int64_t started_ns = 0;
};

RunModel run;
bool timer_running = false;
// Where the line is written: a file description of standard error's
// terminal of this process's own, opened non-blocking, so that a write
// never waits and the flags of the one that the shell shares stay as they
// are; standard error itself when the terminal cannot be opened again.
int terminal = -1;
// TERM unset or dumb: no escape sequence, the line is erased with spaces.
bool dumb_terminal = false;
// Whether a line (or part of one) is on the screen where the cursor is.
volatile std::sig_atomic_t line_shown = 0;
struct sigaction previous_alarm {};
struct sigaction previous_stop {};
bool stop_handled = false;

// The share of the run and the time left last shown: the share never goes
// back, and the time left does not rise unless the run has clearly slowed.
double shown_fraction = 0;
double shown_left = -1;

// The line last written, so that an unchanged line is not written again,
// and what the terminal has not taken of the last one yet.
char last_line[kLineBytes];
std::size_t last_length = 0;
char pending[kLineBytes];
std::size_t pending_length = 0;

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

// The handler's memory of the grade positions that it has seen begin, and
// of the time that a grade position takes.
struct ColumnSighting {
  int position = -1;
  std::int64_t sort_ns = 0;
  double seconds = 0;
};
ColumnSighting column_sighting;

// What the counters show of the run at one moment: their fields as one
// change left them.
struct Snapshot {
  ProgressStage stage;
  int position;
  int rows;
  std::int64_t drawing_ns;
  std::int64_t ranks_ns;
  std::int64_t first_sort_ns;
  std::int64_t sort_ns;
  std::int64_t lookup_ns;
  std::int64_t printing_ns;
};

// The seconds that a grade position takes, for a run past its first one.
// Every grade position does the same work, but the machine's pace may
// change during a run: the time of those done since the handler last saw
// one begin weighs half, against what was known before.
double column_seconds(const Snapshot& seen) {
  ColumnSighting& last = column_sighting;
  if (last.position < 0 || seen.position < last.position) {
    last = {seen.position, seen.sort_ns,
            seconds_between(seen.first_sort_ns, seen.sort_ns) / seen.position};
  } else if (seen.position > last.position) {
    const double latest =
        seconds_between(last.sort_ns, seen.sort_ns) / (seen.position - last.position);
    last = {seen.position, seen.sort_ns, (last.seconds + latest) / 2};
  }
  return last.seconds;
}

// The seconds that the run still needs, from what it has shown by `now`;
// negative when it has shown too little to tell. Each stage's time per unit
// is the one the run took where it has been through the stage, and
// elsewhere the model's, scaled by the run's pace so far against the model.
double time_left(const Snapshot& seen, std::int64_t now) {
  const double students = std::max(run.students, 0);
  const double grades = std::max(run.grades, 0);
  const double rows = std::max(seen.rows, 0);
  // The columns and the printing, predicted from `scale` seconds a
  // nanosecond of the model, from grade position `from` on.
  const auto columns_and_printing = [&](double scale, double from) {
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
             columns_and_printing(scale, 0);
    }
    case ProgressStage::kBuildingRanks: {
      const double drawing = seconds_between(seen.drawing_ns, seen.ranks_ns);
      const double spent = seconds_between(seen.ranks_ns, now);
      const double scale = (drawing + spent) / (students * run.draw_row + rows * run.rank_row);
      const double rank_row = rows > 0 ? spent / rows : run.rank_row * scale;
      return (students - rows) * rank_row + columns_and_printing(scale, 0);
    }
    case ProgressStage::kSorting:
    case ProgressStage::kLookingUp: {
      const double tables = seconds_between(seen.drawing_ns, seen.first_sort_ns);
      const double scale = tables / run.tables;
      const double position = seen.position;
      const double in_column = seconds_between(seen.sort_ns, now);
      if (seen.position > 0) {
        const double column = column_seconds(seen);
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
      return std::max(2 * students - rows, 0.0) * print_row + 2 * students * run.release_row * pace;
    }
  }
  return -1;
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

char* append(char* out, const char* text, std::size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

// One form of the line: which words it keeps. The forms go from the
// longest to the shortest; a narrow terminal gets the first that fits, so
// that words are shortened and dropped before any figure is.
struct Form {
  int stage;  // 0: the stage in words, 1: in short, 2: none
  bool elapsed_word;
  bool about;
  bool left;
};
constexpr Form kForms[] = {
    {0, true, true, true},  {1, true, false, true},  {1, false, false, true},
    {2, true, false, true}, {2, false, false, true}, {2, false, false, false},
};

// The figures and the stage's words of one line.
struct Parts {
  char stage[64];
  std::size_t stage_length;
  char short_stage[32];
  std::size_t short_stage_length;
  char percent[8];
  std::size_t percent_length;
  char elapsed[24];
  std::size_t elapsed_length;
  char left[24];
  std::size_t left_length;  // 0 when no time left is shown
};

void describe_stage(Parts& parts, ProgressStage stage, int position, int rows) {
  char* out = parts.stage;
  char* brief = parts.short_stage;
  switch (stage) {
    case ProgressStage::kIdle:
    case ProgressStage::kDrawing:
      out = write_text(out, "drawing the grades");
      brief = write_text(brief, "drawing");
      break;
    case ProgressStage::kBuildingRanks:
      out = write_text(out, "preparing the rank table");
      brief = write_text(brief, "preparing");
      break;
    case ProgressStage::kSorting:
    case ProgressStage::kLookingUp:
      out = write_text(out, "ranking grade position ");
      out = write_decimal(out, position + 1, 0, 1);
      out = write_text(out, " of ");
      out = write_decimal(out, run.grades, 0, 1);
      brief = write_text(brief, "ranking ");
      brief = write_decimal(brief, position + 1, 0, 1);
      *brief++ = '/';
      brief = write_decimal(brief, run.grades, 0, 1);
      break;
    case ProgressStage::kPrinting:
      out = rows < run.students ? write_text(out, "printing the grades")
                                : write_text(out, "printing the ranks");
      brief = write_text(brief, "printing");
      break;
  }
  parts.stage_length = static_cast<std::size_t>(out - parts.stage);
  parts.short_stage_length = static_cast<std::size_t>(brief - parts.short_stage);
}

// Stores the first form of the line that fits in `room` columns, without
// control characters, and returns its end; returns `out` itself when not
// even the percentage and the elapsed time fit. `out` has room for
// kWidestLine bytes.
char* write_form(char* out, const Parts& parts, int room) {
  for (const Form& form : kForms) {
    char text[kLineBytes];
    char* end = text;
    if (form.stage == 0) {
      end = append(end, parts.stage, parts.stage_length);
      end = write_text(end, "  ");
    } else if (form.stage == 1) {
      end = append(end, parts.short_stage, parts.short_stage_length);
      end = write_text(end, "  ");
    }
    end = append(end, parts.percent, parts.percent_length);
    end = write_text(end, "  ");
    end = append(end, parts.elapsed, parts.elapsed_length);
    if (form.elapsed_word) {
      end = write_text(end, " elapsed");
    }
    if (form.left && parts.left_length > 0) {
      end = form.about ? write_text(end, ", about ") : write_text(end, ", ");
      end = append(end, parts.left, parts.left_length);
      end = write_text(end, " left");
    }
    const auto length = static_cast<std::size_t>(end - text);
    if (length <= static_cast<std::size_t>(std::max(room, 0))) {
      return append(out, text, length);
    }
  }
  return out;
}

// Stores the text of the line for the counters as they are, fitted in
// `room` columns, and returns its end (`out` when no line fits or the
// counters are in the middle of a change).
char* write_status(char* out, int room) {
  if ((progress_counters.changes & 1) != 0) {
    return out;
  }
  const Snapshot seen{static_cast<ProgressStage>(progress_counters.stage),
                      progress_counters.position,
                      progress_counters.rows,
                      progress_counters.drawing_ns,
                      progress_counters.ranks_ns,
                      progress_counters.first_sort_ns,
                      progress_counters.sort_ns,
                      progress_counters.lookup_ns,
                      progress_counters.printing_ns};
  const std::int64_t now = progress_running_ns();
  const double elapsed = seconds_between(run.started_ns, now);
  const double left = time_left(seen, now);
  if (left >= 0) {
    shown_fraction = std::max(shown_fraction, std::min(elapsed / (elapsed + left), 0.99));
  }
  // Under a second, the pace of the run is not known well enough to tell
  // the time left. Afterwards it does not rise by what the noise of a
  // run's pace makes of it: only when the run has clearly slowed down.
  if (elapsed >= 1 && left >= 0 &&
      (shown_left < 0 || left < shown_left || left > 1.1 * shown_left + 1)) {
    shown_left = left;
  }
  Parts parts{};
  describe_stage(parts, seen.stage, seen.position, seen.rows);
  char* end = write_decimal(parts.percent, static_cast<int>(shown_fraction * 100), 0, 1);
  *end++ = '%';
  parts.percent_length = static_cast<std::size_t>(end - parts.percent);
  end = write_duration(parts.elapsed, static_cast<long long>(elapsed));
  parts.elapsed_length = static_cast<std::size_t>(end - parts.elapsed);
  if (elapsed >= 1 && shown_left >= 0) {
    end =
        write_duration(parts.left, static_cast<long long>(std::min(std::ceil(shown_left), 3.6e8)));
    parts.left_length = static_cast<std::size_t>(end - parts.left);
  }
  return write_form(out, parts, room);
}

// Whether the process is in the terminal's foreground process group, the
// one whose output the person at the terminal looks at. A background
// process never writes there, so that it is never stopped for it.
bool in_foreground() {
  const pid_t foreground = tcgetpgrp(terminal);
  return foreground >= 0 && foreground == getpgrp();
}

// Writes what the terminal takes now of the pending bytes, without waiting
// for it, and returns whether it took them all.
bool write_pending() {
  while (pending_length > 0) {
    pollfd ready{terminal, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
      return false;
    }
    const ssize_t written = write(terminal, pending, pending_length);
    if (written <= 0) {
      return false;
    }
    line_shown = 1;
    const auto taken = static_cast<std::size_t>(written);
    std::memmove(pending, pending + taken, pending_length - taken);
    pending_length -= taken;
  }
  return true;
}

// The terminal's width, or 80 when it does not tell.
int terminal_columns() {
  winsize size{};
  return ioctl(terminal, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? static_cast<int>(size.ws_col)
                                                                    : 80;
}

// Redraws the line from the counters, fitted to the terminal's width with
// its last column left free, so that the line never wraps and a carriage
// return always goes back to its start. A line that the terminal cannot
// take now is left out: the part of one that it took is completed first, so
// that the terminal only ever receives whole lines. Only async-signal-safe
// calls.
void redraw(int /*signal_number*/) {
  const int saved_errno = errno;
  if (in_foreground() && write_pending()) {
    const int room = std::min(terminal_columns() - 1, kWidestLine);
    char line[kLineBytes];
    line[0] = '\r';
    char* const text = line + 1;
    char* end = write_status(text, room);
    if (end != text) {
      if (dumb_terminal) {
        std::fill(end, text + room, ' ');
        end = text + room;
      } else {
        end = write_text(end, "\033[K");
      }
      const auto length = static_cast<std::size_t>(end - line);
      if (length != last_length || std::memcmp(line, last_line, length) != 0) {
        std::memcpy(last_line, line, length);
        last_length = length;
        std::memcpy(pending, line, length);
        pending_length = length;
        write_pending();
      }
    }
  }
  errno = saved_errno;
}

void stop_for_terminal(int signal_number);

// Makes stop_for_terminal the handler of `signal_number`, with the redraw
// held while it runs; returns whether it is.
bool handle_stops(int signal_number) {
  struct sigaction stop {};
  stop.sa_handler = stop_for_terminal;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  sigaddset(&stop.sa_mask, SIGALRM);
  return sigaction(signal_number, &stop, nullptr) == 0;
}

// Stops the process as SIGTSTP's default action does, and takes the time
// that it stays stopped out of the run's running clock. When it goes on,
// the cursor is wherever the shell left it, and the line is drawn anew.
void stop_for_terminal(int signal_number) {
  const int saved_errno = errno;
  timespec stopped{};
  clock_gettime(CLOCK_MONOTONIC, &stopped);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signal_number, &stop, nullptr);
  sigset_t this_signal;
  sigemptyset(&this_signal);
  sigaddset(&this_signal, signal_number);
  sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
  raise(signal_number);
  // Continued: SIGCONT has come.
  sigprocmask(SIG_BLOCK, &this_signal, nullptr);
  timespec continued{};
  clock_gettime(CLOCK_MONOTONIC, &continued);
  progress_stopped_ns.fetch_add(static_cast<std::int64_t>(continued.tv_sec - stopped.tv_sec) *
                                    1000000000 +
                                (continued.tv_nsec - stopped.tv_nsec));
  line_shown = 0;
  last_length = 0;
  pending_length = 0;
  handle_stops(signal_number);
  errno = saved_errno;
}

void model_run(int students_number, int grades_number, bool printing) {
  const double students = std::max(students_number, 0);
  const double cells = std::max(grades_number, 0);
  run.students = students_number;
  run.grades = grades_number;
  run.draw_row = kDrawRowNs + cells * kDrawCellNs;
  run.rank_row = kRankRowNs + cells * kRankCellNs;
  run.sort_column =
      students * kCopyCellNs + (students > 1 ? kSortStepNs * students * std::log2(students) : 0);
  run.lookup_row = kLookupRowNs + cells * kLookupCellNs;
  run.print_row = printing ? kPrintRowNs + cells * kPrintCellNs : 0;
  run.release_row = kReleaseRowNs + cells * kReleaseCellNs;
  run.tables = students * (run.draw_row + run.rank_row);
  run.column = run.sort_column + students * run.lookup_row;
  run.ending = 2 * students * (run.print_row + run.release_row);
}

// A file description of standard error's terminal of this process's own,
// non-blocking; standard error itself when the terminal cannot be opened
// again (one that another user owns, after su).
int open_terminal() {
  const int own = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own >= 0 && isatty(own) != 0) {
    return own;
  }
  if (own >= 0) {
    close(own);
  }
  return STDERR_FILENO;
}

void close_terminal() {
  if (terminal != STDERR_FILENO && terminal >= 0) {
    close(terminal);
  }
  terminal = -1;
}

}  // namespace

void progress_start(int students_number, int grades_number, bool printing) {
  const int saved_errno = errno;
  if (!timer_running && isatty(STDERR_FILENO) != 0) {
    terminal = open_terminal();
    const char* type = std::getenv("TERM");
    dumb_terminal = type == nullptr || *type == '\0' || std::strcmp(type, "dumb") == 0;
    model_run(students_number, grades_number, printing);
    progress_stopped_ns = 0;
    run.started_ns = progress_running_ns();
    progress_stage(ProgressStage::kIdle, 0);
    shown_fraction = 0;
    shown_left = -1;
    column_sighting = ColumnSighting{};
    last_length = 0;
    pending_length = 0;
    line_shown = 0;
    struct sigaction action {};
    action.sa_handler = redraw;
    // Restarted, a write of the tables that the signal interrupts goes on
    // instead of failing with EINTR and being reported as a write error.
    // A stop waits for the line to be drawn; SIGTTOU is held, so that a job
    // put in the background just after the check of the foreground has its
    // one line written instead of being stopped for it.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTSTP);
    sigaddset(&action.sa_mask, SIGTTOU);
    const itimerval timer{{0, kRedrawMicroseconds}, {0, kFirstDrawMicroseconds}};
    if (sigaction(SIGALRM, &action, &previous_alarm) == 0) {
      timer_running = setitimer(ITIMER_REAL, &timer, nullptr) == 0;
      if (!timer_running) {
        sigaction(SIGALRM, &previous_alarm, nullptr);
        close_terminal();
      }
    }
    // Ctrl-Z's stop is timed, unless the process was started with it
    // ignored, as it then stays.
    if (timer_running && sigaction(SIGTSTP, nullptr, &previous_stop) == 0 &&
        previous_stop.sa_handler == SIG_DFL) {
      stop_handled = handle_stops(SIGTSTP);
    }
  }
  errno = saved_errno;
}

void progress_printing() {
  const int saved_errno = errno;
  struct stat output {};
  const bool to_screen =
      isatty(STDOUT_FILENO) != 0 || (fstat(STDOUT_FILENO, &output) == 0 &&
                                     (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)));
  if (to_screen) {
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
  if (stop_handled) {
    sigaction(SIGTSTP, &previous_stop, nullptr);
    stop_handled = false;
  }
  // Erased where it was drawn, and only from the foreground, without
  // waiting: a line that a stopped terminal cannot take stays there.
  sigset_t held;
  sigset_t previous_mask;
  sigemptyset(&held);
  sigaddset(&held, SIGTTOU);
  sigprocmask(SIG_BLOCK, &held, &previous_mask);
  if (line_shown != 0 && in_foreground() && write_pending()) {
    if (dumb_terminal) {
      const int room = std::min(terminal_columns() - 1, kWidestLine);
      pending[0] = '\r';
      std::fill(pending + 1, pending + 1 + room, ' ');
      pending[room + 1] = '\r';
      pending_length = static_cast<std::size_t>(room) + 2;
    } else {
      pending_length = static_cast<std::size_t>(write_text(pending, "\r\033[K") - pending);
    }
    write_pending();
  }
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  line_shown = 0;
  pending_length = 0;
  close_terminal();
  sigaction(SIGALRM, &previous_alarm, nullptr);
  timer_running = false;
  errno = saved_errno;
}
