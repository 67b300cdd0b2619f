#include "status_line/status_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "decimal.h"
#include "status_line/estimate.h"
#include "status_line/line.h"

static_assert(std::is_same_v<std::sig_atomic_t, int>, "the counters are stored as sig_atomic_t");

ProgressCounters progress_counters{};
std::int64_t progress_stopped_ns = 0;

namespace {

// How long a run goes on before the line is first drawn, and how often it
// is redrawn after that, in microseconds.
constexpr long kFirstDrawMicroseconds = 500000;
constexpr long kRedrawMicroseconds = 100000;
// A run with less than this left when the line would first be drawn draws
// nothing: a line that flashed by would only leave a flicker.
constexpr double kLeastSecondsLeftToDraw = 0.5;
// How long the end of a run waits, once standard output is closed, for a
// terminal that takes nothing (stopped with Ctrl-S, or not read) to take
// the line's erase; past it the line is left on the screen.
constexpr std::int64_t kEndWaitNs = 10 * std::int64_t{1000000000};
// A pause between two of the timer's ticks this much longer than the
// interval, without a SIGCONT, is a stop all the same: a debugger's, which
// sends none. A busy machine delays a tick by far less.
constexpr std::int64_t kLongestUnseenPauseNs = 1000000000;

// The signals whose default action ends the process while a line may show.
// Each erases the line first, and then ends the process as it would have.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGXFSZ};
constexpr std::size_t kEndings = std::size(kEndingSignals);

// Everything that the line keeps for one run; a run starts from `= {}`.
struct LineState {
  bool timer_running = false;
  // Where the line is written: a file description of standard error's
  // terminal of this process's own, opened non-blocking, so that a write
  // never waits and the flags of the one that the shell shares stay as they
  // are; standard error itself when the terminal cannot be opened again.
  int terminal = -1;
  // TERM unset or dumb: no escape sequence, the line is erased with spaces.
  bool dumb = false;
  // Standard output may reach the screen: the line stops at the tables.
  bool stops_at_tables = false;
  RunModel model;
  Estimator estimator;
  // Whether the first draw has come, and whether it found the run too
  // short to draw anything.
  bool first_draw = true;
  bool silent = false;
  // Whether a line (or part of one) is on the screen where the cursor is.
  volatile std::sig_atomic_t line_shown = 0;
  struct sigaction previous_alarm {};
  struct sigaction previous_stop {};
  bool stop_handled = false;
  struct sigaction previous_continue {};
  bool continue_handled = false;
  // The monotonic clock at the timer's last tick (or at the start), and how
  // long after it the next one is due: a tick that comes much later, or a
  // SIGCONT, tells of a stop, taken out of the run's running clock. When
  // Ctrl-Z stops the run, when its stop began.
  std::int64_t last_tick_ns = 0;
  std::int64_t tick_due_ns = 0;
  std::int64_t stop_began_ns = 0;
  struct sigaction previous_endings[kEndings] {};
  bool ending_handled[kEndings] = {};
  // The line last written, so that an unchanged line is not written again,
  // and what the terminal has not taken of the last one yet.
  char last_line[kLineBytes] = {};
  std::size_t last_length = 0;
  char pending[2 * kLineBytes] = {};
  std::size_t pending_length = 0;
};

LineState state;

// The counters as one change left them; false in the middle of a change.
bool read_counters(Snapshot& seen) {
  if ((progress_counters.changes & 1) != 0) {
    return false;
  }
  seen = Snapshot{static_cast<ProgressStage>(progress_counters.stage),
                  progress_counters.position,
                  progress_counters.rows,
                  progress_counters.drawing_ns,
                  progress_counters.ranks_ns,
                  progress_counters.first_sort_ns,
                  progress_counters.sort_ns,
                  progress_counters.lookup_ns,
                  progress_counters.printing_ns};
  return true;
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void add_stopped(std::int64_t nanoseconds) {
  if (nanoseconds > 0) {
    __atomic_fetch_add(&progress_stopped_ns, nanoseconds, __ATOMIC_RELAXED);
  }
}

// Takes the time since the last tick, beyond the interval that was due,
// out of the running clock when the process was stopped meanwhile
// (`continued`: a SIGCONT came) or when the pause is longer than any busy
// machine makes it. The stop began at most an interval after the last tick,
// so that at most an interval of it is counted as running.
void account_pause(std::int64_t now, bool continued) {
  const std::int64_t pause = now - state.last_tick_ns - state.tick_due_ns;
  if (continued || pause > kLongestUnseenPauseNs) {
    add_stopped(pause);
  }
  state.last_tick_ns = now;
}

// Whether the terminal is in canonical mode, as a shell leaves it for the
// job that it runs. A program that took it out (a pager such as less, an
// editor) owns the screen, and the line is not drawn over it.
bool canonical() {
  termios modes{};
  return tcgetattr(state.terminal, &modes) != 0 || (modes.c_lflag & ICANON) != 0;
}

// Whether the process is in the terminal's foreground process group, the
// one whose output the person at the terminal looks at. A background
// process never writes there, so that it is never stopped for it.
bool in_foreground() {
  const pid_t foreground = tcgetpgrp(state.terminal);
  return foreground >= 0 && foreground == getpgrp();
}

// Writes what the terminal takes now of the pending bytes, without waiting
// for it, and returns whether it took them all.
bool write_pending() {
  while (state.pending_length > 0) {
    pollfd ready{state.terminal, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
      return false;
    }
    const ssize_t written = write(state.terminal, state.pending, state.pending_length);
    if (written <= 0) {
      return false;
    }
    state.line_shown = 1;
    const auto taken = static_cast<std::size_t>(written);
    std::memmove(state.pending, state.pending + taken, state.pending_length - taken);
    state.pending_length -= taken;
  }
  return true;
}

// Sets the erase of the line to come after what is pending; returns
// whether the terminal took all of it now. A dumb terminal's spaces cover
// `room`, the width as it is now: more would wrap onto a new line.
bool erase_now(int room) {
  char erase[kLineBytes];
  const auto length = static_cast<std::size_t>(write_erase(erase, room, state.dumb) - erase);
  if (state.pending_length + length > sizeof state.pending) {
    return false;
  }
  std::memcpy(state.pending + state.pending_length, erase, length);
  state.pending_length += length;
  state.last_length = 0;
  if (!write_pending()) {
    return false;
  }
  state.line_shown = 0;
  return true;
}

// The room for the line: the terminal's width (80 when it does not tell)
// with its last column left free, so that the line never wraps and a
// carriage return always goes back to its start.
int line_room() {
  winsize size{};
  const int columns = ioctl(state.terminal, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? static_cast<int>(size.ws_col)
                          : 80;
  return std::min(columns - 1, kWidestLine);
}

// At each tick of the timer: takes a stop since the last one out of the
// running clock, then redraws the line from the counters. A line that the
// terminal cannot take now is left out: the part of one that it took is
// completed first, so that the terminal only ever receives whole lines.
// Where no form fits, a line shown is erased, once. The run's routines are
// the design's and have no loop of their own to draw from, so the line is
// drawn here, with only async-signal-safe calls and no allocation.
void redraw(int /*signal_number*/) {
  const int saved_errno = errno;
  // A SIGCONT that is held until this handler returns has come after a
  // stop all the same.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  account_pause(monotonic_ns(), sigismember(&pending, SIGCONT) == 1);
  state.tick_due_ns = kRedrawMicroseconds * 1000;
  Snapshot seen;
  if (!state.silent && in_foreground() && canonical() && write_pending() && read_counters(seen)) {
    const Figures figures = estimate(state.model, seen, progress_running_ns(), state.estimator);
    if (state.first_draw) {
      state.first_draw = false;
      state.silent = figures.raw_left >= 0 && figures.raw_left < kLeastSecondsLeftToDraw;
    }
    const int room = line_room();
    const LineFigures shown{
        seen.stage,
        seen.position,
        state.model.grades,
        seen.rows >= state.model.students,
        figures.percent,
        static_cast<long long>(figures.elapsed),
        figures.left >= 0 ? static_cast<long long>(std::ceil(figures.left)) : -1};
    char line[kLineBytes];
    const char* const end = state.silent ? line : write_line(line, shown, room, state.dumb);
    const auto length = static_cast<std::size_t>(end - line);
    if (length == 0) {
      if (state.line_shown != 0) {
        erase_now(room);
      }
    } else if (length != state.last_length || std::memcmp(line, state.last_line, length) != 0) {
      std::memcpy(state.last_line, line, length);
      state.last_length = length;
      std::memcpy(state.pending, line, length);
      state.pending_length = length;
      write_pending();
    }
  }
  errno = saved_errno;
}

// Erases the line without waiting for the terminal, and then ends the
// process as the signal's default action does: the exit status and the
// core dump stay what they would have been without a line.
void end_with_signal(int signal_number) {
  if (state.line_shown != 0 && in_foreground() && canonical() && write_pending()) {
    erase_now(line_room());
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Delivered once this handler returns and the signal is no longer held.
  raise(signal_number);
}

// The signals held while the line is drawn or erased: the timer's, the
// stops and the continue, the terminal's stop for a background write, and
// the endings.
sigset_t held_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal_number : {SIGALRM, SIGTSTP, SIGCONT, SIGTTOU}) {
    sigaddset(&held, signal_number);
  }
  for (const int signal_number : kEndingSignals) {
    sigaddset(&held, signal_number);
  }
  return held;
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
  state.stop_began_ns = monotonic_ns();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signal_number, &stop, nullptr);
  sigset_t this_signal;
  sigemptyset(&this_signal);
  sigaddset(&this_signal, signal_number);
  sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
  raise(signal_number);
  // Continued: SIGCONT has come, and its handler left this stop's time to
  // be counted here, from when it began.
  sigprocmask(SIG_BLOCK, &this_signal, nullptr);
  const std::int64_t continued = monotonic_ns();
  add_stopped(continued - state.stop_began_ns);
  state.stop_began_ns = 0;
  state.last_tick_ns = continued;
  state.line_shown = 0;
  state.last_length = 0;
  state.pending_length = 0;
  handle_stops(signal_number);
  errno = saved_errno;
}

// A SIGCONT after a stop from outside (SIGSTOP, or a SIGTSTP that another
// handler did not time): the pause since the last tick is taken out of the
// running clock. The timer's ticks cannot see a stop shorter than the pause
// that they take for one.
void continue_after_stop(int /*signal_number*/) {
  const int saved_errno = errno;
  if (state.stop_began_ns == 0) {
    account_pause(monotonic_ns(), true);
  }
  errno = saved_errno;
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
  if (state.terminal != STDERR_FILENO && state.terminal >= 0) {
    close(state.terminal);
  }
  state.terminal = -1;
}

// When the process started, on the monotonic clock: from its start time in
// /proc/self/stat (clock ticks of the boot-time clock), or `now` when that
// cannot be read.
std::int64_t process_start_ns(std::int64_t now) {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return now;
  }
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return now;
  }
  text[got] = '\0';
  // The command's name, in parentheses, may hold spaces and parentheses;
  // the fields after the last ')' start with the third, and the start time
  // is the 22nd.
  const char* field = std::strrchr(text, ')');
  for (int number = 2; field != nullptr && number < 22; ++number) {
    field = std::strchr(field + 1, ' ');
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (field == nullptr || ticks_per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return now;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field + 1, &end, 10);
  if (end == field + 1) {
    return now;
  }
  const std::int64_t boot_now = static_cast<std::int64_t>(boot.tv_sec) * 1000000000 + boot.tv_nsec;
  // The kernel rounds the start down to its tick; the tick's end is never
  // before the start, so that no line comes sooner than it should.
  const auto started_boot = static_cast<std::int64_t>(static_cast<double>(ticks + 1) * 1e9 /
                                                      static_cast<double>(ticks_per_second));
  const std::int64_t since = boot_now - started_boot;
  return since > 0 ? now - since : now;
}

// Writes what is pending, waiting for the terminal to take it for at most
// kEndWaitNs, while the process stays in its foreground: standard output
// is closed by now, so that no reader of it waits with the run.
void wait_for_terminal() {
  const std::int64_t deadline = monotonic_ns() + kEndWaitNs;
  while (state.pending_length > 0 && in_foreground() && canonical()) {
    const std::int64_t left = deadline - monotonic_ns();
    if (left <= 0) {
      break;
    }
    pollfd ready{state.terminal, POLLOUT, 0};
    const int polled = poll(&ready, 1, static_cast<int>((left + 999999) / 1000000));
    if (polled == 1 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      break;  // hung up: nothing will ever be shown
    }
    write_pending();
  }
}

void restore_endings() {
  for (std::size_t i = 0; i < kEndings; ++i) {
    if (state.ending_handled[i]) {
      sigaction(kEndingSignals[i], &state.previous_endings[i], nullptr);
      state.ending_handled[i] = false;
    }
  }
}

}  // namespace

void progress_start(int students_number, int grades_number, bool printing,
                    const OutputFile& output) {
  const int saved_errno = errno;
  if (!state.timer_running && isatty(STDERR_FILENO) != 0) {
    state = {};
    state.terminal = open_terminal();
    const char* type = std::getenv("TERM");
    state.dumb = type == nullptr || *type == '\0' || std::strcmp(type, "dumb") == 0;
    // A pipe's or a socket's reader may be a pager that owns the screen.
    state.stops_at_tables =
        printing && (output.kind == OutputKind::kTerminal || output.kind == OutputKind::kPipe);
    __atomic_store_n(&progress_stopped_ns, 0, __ATOMIC_RELAXED);
    // The run's clock starts with the process: what came before the line
    // (loading, the memory check, the tables' memory taken ahead) is part
    // of its time, and the first draw comes half a second after its start.
    const std::int64_t now = monotonic_ns();
    const std::int64_t started = process_start_ns(now);
    state.model =
        model_run(students_number, grades_number, printing, state.stops_at_tables, started);
    progress_stage(ProgressStage::kIdle, 0);
    const long first_draw =
        std::max(kFirstDrawMicroseconds - static_cast<long>((now - started) / 1000), 1000L);
    state.last_tick_ns = now;
    state.tick_due_ns = first_draw * std::int64_t{1000};
    struct sigaction action {};
    action.sa_handler = redraw;
    // Restarted, a write of the tables that the signal interrupts goes on
    // instead of failing with EINTR and being reported as a write error.
    // A stop waits for the line to be drawn; SIGTTOU is held, so that a job
    // put in the background just after the check of the foreground has its
    // one line written instead of being stopped for it.
    action.sa_flags = SA_RESTART;
    action.sa_mask = held_signals();
    const itimerval timer{{0, kRedrawMicroseconds}, {first_draw / 1000000, first_draw % 1000000}};
    if (sigaction(SIGALRM, &action, &state.previous_alarm) == 0) {
      state.timer_running = setitimer(ITIMER_REAL, &timer, nullptr) == 0;
      if (!state.timer_running) {
        sigaction(SIGALRM, &state.previous_alarm, nullptr);
        close_terminal();
      }
    }
    // Signals that the process was started with ignored or caught stay so:
    // Ctrl-Z's stop is timed, a continue tells of a stop, and the endings
    // erase first, only where the default action holds.
    if (state.timer_running && sigaction(SIGTSTP, nullptr, &state.previous_stop) == 0 &&
        state.previous_stop.sa_handler == SIG_DFL) {
      state.stop_handled = handle_stops(SIGTSTP);
    }
    if (state.timer_running && sigaction(SIGCONT, nullptr, &state.previous_continue) == 0 &&
        state.previous_continue.sa_handler == SIG_DFL) {
      struct sigaction continued {};
      continued.sa_handler = continue_after_stop;
      continued.sa_flags = SA_RESTART;
      continued.sa_mask = held_signals();
      state.continue_handled = sigaction(SIGCONT, &continued, nullptr) == 0;
    }
    struct sigaction ending {};
    ending.sa_handler = end_with_signal;
    ending.sa_mask = held_signals();
    for (std::size_t i = 0; state.timer_running && i < kEndings; ++i) {
      if (sigaction(kEndingSignals[i], nullptr, &state.previous_endings[i]) == 0 &&
          state.previous_endings[i].sa_handler == SIG_DFL) {
        state.ending_handled[i] = sigaction(kEndingSignals[i], &ending, nullptr) == 0;
      }
    }
  }
  errno = saved_errno;
}

void progress_printing() {
  if (!state.timer_running) {
    return;
  }
  const int saved_errno = errno;
  if (state.stops_at_tables) {
    progress_stop();
  } else {
    progress_stage(ProgressStage::kPrinting, 0);
  }
  errno = saved_errno;
}

void progress_stop() {
  if (!state.timer_running) {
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
  if (state.stop_handled) {
    sigaction(SIGTSTP, &state.previous_stop, nullptr);
    state.stop_handled = false;
  }
  // Erased where it was drawn, and only from the foreground of a terminal
  // that no other program owns.
  const sigset_t held = held_signals();
  sigset_t previous_mask;
  sigprocmask(SIG_BLOCK, &held, &previous_mask);
  const bool owed =
      state.line_shown != 0 && in_foreground() && canonical() && !erase_now(line_room());
  restore_endings();
  if (state.continue_handled) {
    sigaction(SIGCONT, &state.previous_continue, nullptr);
    state.continue_handled = false;
  }
  // A terminal that takes nothing now is waited for by this process alone,
  // for a bounded time, with the endings at their own actions again and
  // SIGTTOU still held: moved to the background meanwhile, the run writes
  // nothing more.
  sigset_t only_background_writes;
  sigemptyset(&only_background_writes);
  sigaddset(&only_background_writes, SIGTTOU);
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  if (owed) {
    sigprocmask(SIG_BLOCK, &only_background_writes, nullptr);
    wait_for_terminal();
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  }
  state.line_shown = 0;
  state.pending_length = 0;
  close_terminal();
  sigaction(SIGALRM, &state.previous_alarm, nullptr);
  state.timer_running = false;
  errno = saved_errno;
}
