#include "terminal.h"

#include "kept_output.h"
#include "text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The leader's exit status when the job was stopped for the terminal.
constexpr int kStoppedByTerminal = 124;

// Reports of the leader to the harness, one byte each.
constexpr char kStopped = 'S';
constexpr char kDone = 'D';
constexpr char kLeftBehind = 'L';

// Runs in the job's process: puts the chosen streams on descriptors 1 and 2, then hands over to
// exec_invocation. If both go to the file, they share one open file and so one offset, and do not
// overwrite each other.
[[noreturn]] void exec_job(const TerminalRun& run, const std::string& directory, int slave,
                           int out_pipe, int err_pipe, int hold) {
  const int full = open("/dev/full", O_WRONLY);
  const int file = open((directory + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (full < 0 || file < 0) {
    _exit(126);
  }
  const auto target = [&](Stream stream, int pipe_end) {
    switch (stream) {
      case Stream::kTerminal:
        return slave;
      case Stream::kPipe:
        return pipe_end;
      case Stream::kFull:
        return full;
      case Stream::kFile:
        return file;
    }
    return -1;
  };
  dup2(target(run.out, out_pipe), STDOUT_FILENO);
  dup2(target(run.err, err_pipe), STDERR_FILENO);
  // Once duplicated, the originals must go: a spare copy of a pipe end would keep the reader from
  // seeing the end when the program closes its own stream.
  for (const int fd : {slave, full, file, out_pipe, err_pipe}) {
    if (fd > STDERR_FILENO) {
      close(fd);
    }
  }
  if (run.term == nullptr) {
    unsetenv("TERM");
  } else {
    setenv("TERM", run.term, 1);
  }
  Invocation invocation = run.invocation;
  if (invocation.argv0 == nullptr) {
    invocation.argv0 = "student_rank";
  }
  if (hold >= 0) {
    setenv("STUDENT_RANK_TEST_HOLD_FD", std::to_string(hold).c_str(), 1);
    if (invocation.fixed_time < 0) {
      invocation.fixed_time = 1700000000;
    }
  }
  exec_invocation(invocation, directory);
}

// Whether a process that the leader adopted (a descendant of the job,
// orphaned as the job ended) is still alive; those that already ended are
// reaped. The leader is the subreaper of everything that the job starts.
bool adopted_alive() {
  for (;;) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped <= 0) {
      return reaped == 0;
    }
  }
}

// The session's leader, as an interactive shell is: the terminal becomes
// its controlling terminal, the job runs in a process group of its own, and
// the leader moves it to the foreground or the background on command,
// continues it, and reports its stops. With `leads_session`, the job leads
// a session of its own on the terminal instead, and the leader only waits
// for it. Either way, a process of the job still alive once the job has
// ended is reported, then killed. Ends with the job's status, or
// kStoppedByTerminal when the job was stopped for the terminal (it is then
// killed).
[[noreturn]] void lead_session(const TerminalRun& run, const std::string& directory,
                               const char* terminal, int out_pipe, int err_pipe, int hold,
                               int control, int reports) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || (!run.leads_session && setsid() < 0)) {
    _exit(126);
  }
  int slave = open(terminal, run.leads_session ? O_RDWR | O_NOCTTY : O_RDWR);
  if (slave < 0) {
    _exit(126);
  }
  termios modes{};
  tcgetattr(slave, &modes);
  modes.c_lflag |= ISIG;
  modes.c_iflag |= IXON;
  if (run.tostop) {
    modes.c_lflag |= TOSTOP;
  } else {
    modes.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
  }
  if (run.canonical) {
    modes.c_lflag |= ICANON | ECHO;
  } else {
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  }
  tcsetattr(slave, TCSANOW, &modes);
  // A shell takes the terminal back from the background without being
  // stopped for it.
  std::signal(SIGTTOU, SIG_IGN);
  const pid_t job = fork();
  if (job < 0) {
    _exit(126);
  }
  if (job == 0) {
    if (run.leads_session) {
      // Opened again in a session of its own, the terminal becomes its
      // controlling one, with the job's group in its foreground.
      close(slave);
      slave = -1;
      if (setsid() < 0 || (slave = open(terminal, O_RDWR)) < 0) {
        _exit(126);
      }
    } else {
      setpgid(0, 0);
    }
    close(control);
    close(reports);
    exec_job(run, directory, slave, out_pipe, err_pipe, hold);
  }
  // With `leads_session`, the leader keeps its own description of the
  // terminal open, so that the harness reads no end of it before the job
  // has opened the terminal again; the job's end hangs it up.
  if (!run.leads_session) {
    setpgid(job, job);
    if (!run.background) {
      tcsetpgrp(slave, job);
    }
  }
  close(out_pipe);
  close(err_pipe);
  if (hold >= 0) {
    close(hold);
  }
  const auto report = [&](char what) {
    [[maybe_unused]] const ssize_t written = write(reports, &what, 1);
  };
  for (;;) {
    int status = 0;
    const pid_t changed = waitpid(job, &status, WNOHANG | WUNTRACED);
    if (changed == job && WIFSTOPPED(status)) {
      const int signal_number = WSTOPSIG(status);
      if (signal_number == SIGTTOU || signal_number == SIGTTIN) {
        kill(job, SIGKILL);
        waitpid(job, &status, 0);
        _exit(kStoppedByTerminal);
      }
      report(kStopped);
    } else if (changed == job) {
      if (adopted_alive()) {
        report(kLeftBehind);
        kill(-job, SIGKILL);
        for (int tries = 0; tries < 100 && adopted_alive(); ++tries) {
          usleep(10000);
        }
      }
      // The shell takes the terminal back once its job is done.
      if (!run.leads_session) {
        tcsetpgrp(slave, getpgrp());
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    pollfd commands{control, POLLIN, 0};
    if (poll(&commands, 1, 10) == 1) {
      char what = 0;
      if (read(control, &what, 1) != 1) {
        // The harness is gone: the job goes with it.
        kill(job, SIGKILL);
        continue;
      }
      if (what == 'f' && !run.leads_session) {
        tcsetpgrp(slave, job);
      } else if (what == 'b' && !run.leads_session) {
        tcsetpgrp(slave, getpgrp());
      } else if (what == 'c') {
        kill(-job, SIGCONT);
      } else if (what == 'k') {
        unsigned char signal_number = 0;
        if (read(control, &signal_number, 1) == 1) {
          kill(job, signal_number);
        }
      }
      report(kDone);
    }
  }
}

std::string make_directory() {
  std::string directory =
      (std::filesystem::temp_directory_path() / "student_rank_terminal.XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return directory;
}

// -1 marks a closed descriptor: a second call does nothing, poll skips the entry, and ended()
// counts on it.
void close_fd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

TerminalSession::TerminalSession(const TerminalRun& run)
    : start_(std::chrono::steady_clock::now()),
      directory_(make_directory()),
      invocation_(run.invocation) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const std::string terminal = ptsname(master_);
  const winsize size{24, run.columns, 0, 0};
  ioctl(master_, TIOCSWINSZ, &size);
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  std::array<int, 2> control{};
  std::array<int, 2> reports{};
  std::array<int, 2> hold{-1, -1};
  // Close-on-exec keeps these ends out of other programs that the test process starts; an extra
  // holder of a write end would hide the pipe's end. The leader lifts the flag from the two that
  // the job needs.
  if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0 ||
      pipe2(control.data(), O_CLOEXEC) != 0 || pipe2(reports.data(), O_CLOEXEC) != 0 ||
      (run.hold && pipe(hold.data()) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  if (run.hold) {
    // The read end goes to the program across exec; the write end never.
    fcntl(hold[1], F_SETFD, FD_CLOEXEC);
  }
  leader_ = fork();
  if (leader_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (leader_ == 0) {
    close(master_);
    close(out[0]);
    close(err[0]);
    close(control[1]);
    close(reports[0]);
    if (hold[1] >= 0) {
      close(hold[1]);
    }
    // The job's ends of its pipes must survive its exec.
    fcntl(out[1], F_SETFD, 0);
    fcntl(err[1], F_SETFD, 0);
    lead_session(run, directory_, terminal.c_str(), out[1], err[1], hold[0], control[0],
                 reports[1]);
  }
  close(out[1]);
  close(err[1]);
  close(control[0]);
  close(reports[1]);
  if (hold[0] >= 0) {
    close(hold[0]);
  }
  out_ = out[0];
  err_ = err[0];
  control_ = control[1];
  reports_ = reports[0];
  hold_ = hold[1];
}

TerminalSession::~TerminalSession() {
  // Still set unless finish has reaped the leader. The pipes are closed first, or waitpid could
  // wait for a job that is held.
  if (leader_ > 0) {
    // A test that stopped early: the leader kills the job once its
    // commands' pipe is closed, and then ends.
    close_fd(control_);
    close_fd(hold_);
    waitpid(leader_, nullptr, 0);
  }
  for (int* fd : {&master_, &out_, &err_, &control_, &reports_, &hold_}) {
    close_fd(*fd);
  }
  std::filesystem::remove_all(directory_);
}

double TerminalSession::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool TerminalSession::report_came(char report) {
  // Uses up the log to the report found, along with what came before it: with "SD", asking for 'D'
  // empties the log, while asking for 'S' leaves "D". A stop that matters has to be awaited before
  // the next command.
  const std::size_t at = report_log_.find(report);
  if (at == std::string::npos) {
    return false;
  }
  report_log_.erase(0, at + 1);
  return true;
}

bool TerminalSession::ended() const {
  return master_ < 0 && out_ < 0 && err_ < 0 && reports_ < 0;
}

bool TerminalSession::read_until(double seconds, bool read_output,
                                 const std::function<bool()>& done) {
  const bool came = read_streams_until(seconds, read_output, done);
  keep();
  return came;
}

void TerminalSession::keep() const {
  Outcome seen;
  seen.status = outcome_.status;
  seen.out = outcome_.out;
  seen.err = outcome_.err;
  seen.wrote_profile = outcome_.wrote_profile;
  seen.seconds = this->seconds();
  keep_output(invocation_, seen, &outcome_.terminal);
}

bool TerminalSession::read_streams_until(double seconds, bool read_output,
                                         const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition comes first, so one already met returns true at once, even with no time left.
  // False means that the time ran out or the streams ended before it was met.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ended()) {
      return false;
    }
    std::array<int*, 4> fds{&master_, &out_, &err_, &reports_};
    std::array<std::string*, 4> sinks{&outcome_.terminal, &outcome_.out, &outcome_.err,
                                      &report_log_};
    std::array<pollfd, 4> streams{};
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Standard output can be left unread: its pipe then fills up and the program's writes block.
      const bool wanted = i != 1 || read_output;
      streams[i] = pollfd{wanted ? *fds[i] : -1, POLLIN, 0};
    }
    if (poll(streams.data(), streams.size(), static_cast<int>(left.count())) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) {
        continue;
      }
      std::array<char, 65536> buffer{};
      // The terminal's master reads EIO once every holder of its other end
      // has closed it: the end of what the program wrote there.
      const ssize_t got = read(streams[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else {
        // Writes -1 through the pointer into the member itself, which is how ended() comes true.
        close_fd(*fds[i]);
      }
    }
  }
  return true;
}

bool TerminalSession::wait_for_line(std::size_t from, double seconds) {
  return wait_for_text("%", from, seconds);
}

bool TerminalSession::wait_for_text(const std::string& text, std::size_t from, double seconds,
                                    bool read_output) {
  return read_until(seconds, read_output, [&] {
    return outcome_.terminal.size() > from &&
           outcome_.terminal.find(text, from) != std::string::npos;
  });
}

void TerminalSession::watch(double seconds, bool read_output) {
  read_until(seconds, read_output, [] { return false; });
}

void TerminalSession::type(const std::string& keys) {
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    ADD_FAILURE() << "could not type on the terminal";
  }
}

void TerminalSession::command(char what) {
  if (write(control_, &what, 1) != 1 ||
      !read_until(120, true, [&] { return report_came(kDone); })) {
    ADD_FAILURE() << "the session's leader did not carry out '" << what << "'";
  }
}

void TerminalSession::foreground() {
  command('f');
}
void TerminalSession::background() {
  command('b');
}
void TerminalSession::continue_job() {
  command('c');
}

bool TerminalSession::wait_stopped(double seconds) {
  return read_until(seconds, true, [&] { return report_came(kStopped); });
}

void TerminalSession::send_signal(int signal_number) {
  const char what[2] = {'k', static_cast<char>(signal_number)};
  if (write(control_, what, 2) != 2 || !read_until(120, true, [&] { return report_came(kDone); })) {
    ADD_FAILURE() << "the session's leader did not send signal " << signal_number;
  }
}

void TerminalSession::resize(unsigned short columns) {
  const winsize size{24, columns, 0, 0};
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) {
    ADD_FAILURE() << "could not resize the terminal";
  }
}

bool TerminalSession::wait_ended(double seconds) {
  release();
  // The job closes its copy of the reports' write end, so the pipe ends with the leader. A child
  // that the job left behind may still hold the output streams, which finish waits for.
  return read_until(seconds, true, [&] { return reports_ < 0; });
}

bool TerminalSession::wait_output_closed(double seconds) {
  return read_until(seconds, true, [&] { return out_ < 0; });
}

bool TerminalSession::wait_for_erase(std::size_t from, double seconds, bool read_output) {
  return read_until(seconds, read_output, [&] {
    const std::string& bytes = outcome_.terminal;
    return bytes.size() >= from + kErase.size() &&
           bytes.compare(bytes.size() - kErase.size(), kErase.size(), kErase) == 0;
  });
}

void TerminalSession::release() {
  close_fd(hold_);
}

TerminalOutcome TerminalSession::finish(double seconds) {
  release();
  if (!read_until(seconds, true, [&] { return ended(); })) {
    // Past the bound: the leader kills the job as hung once its commands'
    // pipe is closed, and what the job left is read.
    close_fd(control_);
    ADD_FAILURE() << "the run outlived its time limit";
    read_until(60, true, [&] { return ended(); });
  }
  int status = 0;
  waitpid(leader_, &status, 0);
  leader_ = -1;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome_.stopped_by_terminal = code == kStoppedByTerminal;
  outcome_.left_behind = report_log_.find(kLeftBehind) != std::string::npos;
  // However a run ends, nothing of it outlives it.
  if (outcome_.left_behind) {
    ADD_FAILURE() << "a process of the run outlived it";
  }
  outcome_.status = outcome_.stopped_by_terminal ? -1 : code;
  outcome_.wrote_profile = std::filesystem::exists(std::filesystem::path(directory_) / "gmon.out");
  outcome_.out += file_text((std::filesystem::path(directory_) / "out.txt").string());
  keep();
  return outcome_;
}

TerminalOutcome run_on_terminal(const TerminalRun& run) {
  TerminalSession session(run);
  return session.finish();
}

Screen::Screen(const std::string& bytes, std::size_t width) : columns(width) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    if (byte == '\r') {
      // A carriage return that no line feed follows starts the line again:
      // what stood there was drawn.
      if (dirty_ && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) {
        keep_drawn();
      }
      column = 0;
    } else if (byte == '\n') {
      down();
    } else if (byte == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
      lines[row].resize(std::min(lines[row].size(), column));
      keep_drawn();
      i += 2;
    } else if (byte == '\033' && bytes.compare(i, 3, "\033[J") == 0) {
      if (dirty_) {
        keep_drawn();
      }
      lines[row].resize(std::min(lines[row].size(), column));
      lines.resize(row + 1);
      i += 2;
      if (i + 1 == bytes.size() || static_cast<unsigned char>(bytes[i + 1]) < 0x20) {
        keep_drawn();
      }
    } else if (static_cast<unsigned char>(byte) < 0x20) {
      unknown += byte;
    } else {
      if (column == columns) {
        wrapped = true;
        down();
        column = 0;
      }
      std::string& line = lines[row];
      if (line.size() <= column) {
        line.resize(column + 1, ' ');
      }
      line[column++] = byte;
      dirty_ = true;
    }
  }
}

void Screen::down() {
  ++row;
  if (row == lines.size()) {
    lines.emplace_back();
  }
}

void Screen::keep_drawn() {
  std::string line = lines[row];
  // For a blank line find_last_not_of gives npos, and npos + 1 wraps to 0: the line becomes empty.
  line.resize(line.find_last_not_of(' ') + 1);
  drawn.push_back(line);
  dirty_ = false;
}

std::vector<std::string> Screen::visible() const {
  std::vector<std::string> shown;
  for (const std::string& line : lines) {
    if (line.find_first_not_of(' ') != std::string::npos) {
      shown.push_back(line);
    }
  }
  return shown;
}

const std::regex kStatusLine(
    "(?:(drawing the grades|preparing the rank table|ranking grade position [0-9]+ of [0-9]+|"
    "printing the grades|printing the ranks)  |(drawing|preparing|ranking [0-9]+/[0-9]+|printing)  "
    ")?"
    "([0-9]+)%(?:  ([0-9]+:[0-9]{2}(?::[0-9]{2})?) elapsed"
    "(?:, (?:about )?([0-9]+:[0-9]{2}(?::[0-9]{2})?) left)?|"
    " {1,2}([0-9]+:[0-9]{2}(?::[0-9]{2})?) left| in ([0-9]+:[0-9]{2}(?::[0-9]{2})?)|"
    "  ([0-9]+:[0-9]{2}(?::[0-9]{2})?))");

const std::string kErase = "\r\033[J";

// Works on the lines as they were drawn, in order, not on what is left on the screen. A line that
// does not fit the pattern fails the test and gives no figure.
std::vector<int> percentages(const Screen& screen) {
  std::vector<int> shown;
  for (const std::string& line : screen.drawn) {
    if (line.empty()) {
      continue;
    }
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, kStatusLine)) << line;
    if (!match.empty()) {
      shown.push_back(std::stoi(match[3]));
    }
  }
  return shown;
}
