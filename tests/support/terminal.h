// Runs the built program as a job on a pseudo-terminal, as an interactive
// shell does, and reads the terminal back as a screen.
//
// A process of the harness leads the terminal's session, as the shell does:
// the program runs in a process group of its own, in the foreground or the
// background, and the leader moves it between them, continues it after a
// stop, and reports its stops. A run can be held at its start (the first
// clock reading of generate_grades, through the fixed clock library) until
// the test releases it, so that a test makes sure that the line is drawn
// while it looks, whatever the machine's speed: it waits for the line, with
// a generous bound, instead of assuming when it comes.
#ifndef STUDENT_RANK_TESTS_TERMINAL_H
#define STUDENT_RANK_TESTS_TERMINAL_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "run_program.h"

// Where a standard stream of the program goes.
// A file is one in the run's directory, read back as the outcome's `out`.
enum class Stream { kTerminal, kPipe, kFull, kFile };

struct TerminalRun {
  // What to run; its `output` is ignored (see `out`), and its fixed clock is
  // set when the run is held.
  Invocation invocation;
  Stream out = Stream::kPipe;
  Stream err = Stream::kTerminal;
  unsigned short columns = 80;
  // The value of TERM, or nullptr to leave it unset.
  const char* term = "xterm";
  // The terminal stops a background job that writes to it (`stty tostop`).
  bool tostop = false;
  // The terminal is in canonical mode, as a shell leaves it for its job;
  // false leaves it as a pager such as less sets it (-icanon -echo).
  bool canonical = true;
  // The job starts in the background (`&`) instead of the foreground.
  bool background = false;
  // The run waits at its start until release().
  bool hold = false;
  // The program itself leads the terminal's session, as it does under
  // `ssh -t`, `script -c` or `tmux new`: its end hangs the terminal up.
  // foreground() and background() do nothing then.
  bool leads_session = false;
};

struct TerminalOutcome {
  // The exit status, or 128 + the signal number that ended the process.
  int status = -1;
  // The job was stopped for reading or writing the terminal from the
  // background (SIGTTOU, SIGTTIN), and then killed.
  bool stopped_by_terminal = false;
  std::string terminal;  // every byte written to the terminal
  std::string out;       // standard output, when on a pipe or a file
  std::string err;       // standard error, when on a pipe
  bool wrote_profile = false;
  // A process of the run was still alive once the run had ended (it was
  // then killed).
  bool left_behind = false;
};

class TerminalSession {
 public:
  explicit TerminalSession(const TerminalRun& run);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads what the run writes until the terminal's bytes from `from` on
  // hold a status line (a figure with a per cent sign), or `seconds` pass.
  // Returns whether the line came.
  bool wait_for_line(std::size_t from = 0, double seconds = 120);
  // Reads what the run writes until `text` appears on the terminal from
  // `from` on, or `seconds` pass; standard output is left unread when
  // `read_output` is false. Returns whether it came.
  bool wait_for_text(const std::string& text, std::size_t from = 0, double seconds = 120,
                     bool read_output = true);
  // Reads what the run writes for `seconds`, standard output only when
  // `read_output`.
  void watch(double seconds, bool read_output = true);
  // Types `keys` on the terminal.
  void type(const std::string& keys);
  // As the shell's `fg` and `bg`, and its own taking of the terminal after
  // a stop: moves the job to the foreground or the background, and returns
  // once it is done. continue_job sends SIGCONT, as both do.
  void foreground();
  void background();
  void continue_job();
  // Waits until the job is stopped (by SIGTSTP or SIGSTOP); returns whether
  // it was within `seconds`.
  bool wait_stopped(double seconds = 120);
  // Sends `signal_number` to the job's process, as kill(1) from another
  // terminal does.
  void send_signal(int signal_number);
  // Sets the terminal's width, as a terminal window resized does (the job
  // in the foreground gets SIGWINCH).
  void resize(unsigned short columns);
  // Waits until the job has ended, reading what it writes, without waiting
  // for every holder of the terminal to close it; returns whether it ended
  // within `seconds`.
  bool wait_ended(double seconds = 120);
  // Reads what the run writes until its standard output, on a pipe, is
  // closed by every holder; returns whether it was within `seconds`.
  bool wait_output_closed(double seconds = 120);
  // Reads what the run writes until the terminal's bytes from `from` on end
  // with the line's erase; returns whether they did within `seconds`.
  bool wait_for_erase(std::size_t from = 0, double seconds = 120, bool read_output = true);
  // Lets a held run go on.
  void release();
  // The bytes written to the terminal so far.
  const std::string& terminal() const {
    return outcome_.terminal;
  }
  // Seconds since the session started, on the clock that the program's
  // line reads (the monotonic one).
  double seconds() const;
  // Releases the run, reads everything until the job ends (killing it as
  // hung after `seconds`) and tells what it did; fails the test when a
  // process of the run outlived it.
  TerminalOutcome finish(double seconds = 300);

 private:
  // Reads until `done` holds, or every stream has ended, or `seconds`
  // pass; returns whether `done` held. What the run wrote so far is kept
  // for the test's log (kept_output.h), so that an assertion that fails on
  // it shows the run.
  bool read_until(double seconds, bool read_output, const std::function<bool()>& done);
  bool read_streams_until(double seconds, bool read_output, const std::function<bool()>& done);
  void keep() const;
  bool report_came(char report);
  bool ended() const;
  void command(char what);

  std::chrono::steady_clock::time_point start_;
  std::string directory_;
  Invocation invocation_;
  pid_t leader_ = -1;
  int master_ = -1;
  int out_ = -1;
  int err_ = -1;
  int control_ = -1;
  int reports_ = -1;
  int hold_ = -1;
  std::string report_log_;
  TerminalOutcome outcome_;
};

// The whole run of a job in the foreground, never held: the outcome.
TerminalOutcome run_on_terminal(const TerminalRun& run);

// What a terminal of `columns` columns shows after the bytes written to it:
// printable characters overwrite the screen where the cursor is and wrap at
// the margin, a carriage return goes back to the line's start, a line feed
// down a line, ESC [ K erases to the end of the line and ESC [ J to the end
// of the screen. Every line that a carriage return or ESC [ K leaves, or
// that ESC [ J leaves before more text, is kept as a drawn line, with
// trailing spaces removed; an ESC [ J that nothing printable follows keeps
// the line that it leaves too (a blank one: an erase).
struct Screen {
  std::size_t columns;
  std::vector<std::string> lines{""};
  std::size_t row = 0;
  std::size_t column = 0;
  std::vector<std::string> drawn;
  bool wrapped = false;
  std::string unknown;  // control bytes that the emulation does not know

  explicit Screen(const std::string& bytes, std::size_t width = 80);
  // The lines that hold anything but spaces.
  std::vector<std::string> visible() const;

 private:
  void down();
  void keep_drawn();
  bool dirty_ = false;  // printed on since the line was last kept
};

// One status line as the program draws it, in any of its forms: the stage
// in words (group 1) or in short (group 2), or none; the whole percentage
// (group 3); the elapsed time (group 4) and the time left (group 5) with
// their words; the time left alone with its word (group 6); the elapsed
// time after "in" (group 7); or, where no words fit, the time left alone
// (group 8).
extern const std::regex kStatusLine;

// What the program writes to erase its line on a terminal that knows
// escape sequences.
extern const std::string kErase;

// The percentages of the status lines drawn, in order (a blank line is
// none); fails the test on a line of another form.
std::vector<int> percentages(const Screen& screen);

#endif  // STUDENT_RANK_TESTS_TERMINAL_H
