// Runs the built program with its standard error (and at times its standard
// output) on a pseudo-terminal, and reads the terminal back as a screen.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// Where a standard stream of the program goes.
enum class Stream { kTerminal, kPipe, kFull };

struct TerminalRun {
  std::vector<std::string> args;
  Stream out = Stream::kPipe;
  Stream err = Stream::kTerminal;
  // A calendar clock fixed at this many seconds, or the real clock when < 0.
  long long fixed_time = -1;
  rlim_t address_space = RLIM_INFINITY;
  std::vector<std::string> environment;
  unsigned short columns = 80;
};

struct TerminalOutcome {
  int status = -1;
  std::string terminal;  // every byte written to the terminal
  std::string out;       // standard output, when on a pipe
  std::string err;       // standard error, when on a pipe
  bool wrote_profile = false;
  double seconds = 0;
};

[[noreturn]] void exec_child(const TerminalRun& run, const std::string& directory,
                             const char* terminal, int out_pipe, int err_pipe) {
  // A session of its own, whose controlling terminal is the new one, as a
  // shell's foreground job has.
  if (setsid() < 0 || chdir(directory.c_str()) != 0) {
    _exit(126);
  }
  const int slave = open(terminal, O_RDWR);
  const int full = open("/dev/full", O_WRONLY);
  if (slave < 0 || full < 0) {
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
    }
    return -1;
  };
  dup2(target(run.out, out_pipe), STDOUT_FILENO);
  dup2(target(run.err, err_pipe), STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    std::signal(signal_number, SIG_DFL);
  }
  if (run.fixed_time >= 0) {
    setenv("LD_PRELOAD", FIXED_CLOCK_LIBRARY, 1);
    setenv("STUDENT_RANK_TEST_TIME", std::to_string(run.fixed_time).c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  }
  for (const std::string& entry : run.environment) {
    putenv(const_cast<char*>(entry.c_str()));
  }
  if (run.address_space != RLIM_INFINITY) {
    const rlimit cap{run.address_space, run.address_space};
    setrlimit(RLIMIT_AS, &cap);
  }
  std::vector<char*> argv{const_cast<char*>("student_rank")};
  for (const std::string& arg : run.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  execv(STUDENT_RANK_BINARY, argv.data());
  _exit(127);
}

TerminalOutcome run_on_terminal(const TerminalRun& run) {
  std::string directory =
      (std::filesystem::temp_directory_path() / "student_rank_terminal.XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const std::string terminal = ptsname(master);
  const winsize size{24, run.columns, 0, 0};
  ioctl(master, TIOCSWINSZ, &size);
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe(out.data()) != 0 || pipe(err.data()) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    close(master);
    close(out[0]);
    close(err[0]);
    exec_child(run, directory, terminal.c_str(), out[1], err[1]);
  }
  close(out[1]);
  close(err[1]);
  TerminalOutcome result;
  std::array<pollfd, 3> streams{pollfd{master, POLLIN, 0}, pollfd{out[0], POLLIN, 0},
                                pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 3> sinks{&result.terminal, &result.out, &result.err};
  const auto deadline = start + std::chrono::seconds(300);
  for (int open_streams = 3; open_streams > 0;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      ADD_FAILURE() << "the run outlived its time limit";
      break;
    }
    if (poll(streams.data(), streams.size(), 1000) <= 0) {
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
        close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.wrote_profile = std::filesystem::exists(std::filesystem::path(directory) / "gmon.out");
  std::filesystem::remove_all(directory);
  return result;
}

// What a terminal of `columns` columns shows after the bytes written to it:
// printable characters overwrite the screen where the cursor is and wrap at
// the margin, a carriage return goes back to the line's start, a line feed
// down a line, and ESC [ K erases to the end of the line. Every line that
// ESC [ K leaves is kept as a drawn status line.
struct Screen {
  std::size_t columns;
  std::vector<std::string> lines{""};
  std::size_t row = 0;
  std::size_t column = 0;
  std::vector<std::string> drawn;
  bool wrapped = false;
  std::string unknown;  // control bytes that the emulation does not know

  explicit Screen(const std::string& bytes, std::size_t width = 80) : columns(width) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char byte = bytes[i];
      if (byte == '\r') {
        column = 0;
      } else if (byte == '\n') {
        down();
      } else if (byte == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
        lines[row].resize(std::min(lines[row].size(), column));
        drawn.push_back(lines[row]);
        i += 2;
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
      }
    }
  }

  void down() {
    ++row;
    if (row == lines.size()) {
      lines.emplace_back();
    }
  }

  // The lines that hold anything but spaces.
  std::vector<std::string> visible() const {
    std::vector<std::string> shown;
    for (const std::string& line : lines) {
      if (line.find_first_not_of(' ') != std::string::npos) {
        shown.push_back(line);
      }
    }
    return shown;
  }
};

// The number of students for a run that lasts about as long in this build
// as `shipped` students do in the shipped one: the sanitized program, built
// without optimisation, is about five times slower.
std::string students(int shipped) {
#ifdef STUDENT_RANK_SANITIZED
  return std::to_string(shipped / 5);
#else
  return std::to_string(shipped);
#endif
}

// One status line as the program draws it.
const std::regex kStatusLine(
    "(drawing the grades|preparing the rank table|ranking grade position [0-9]+ of [0-9]+|"
    "printing the grades|printing the ranks)  ([0-9]+)%  [0-9]+:[0-9]{2} elapsed"
    "(, about [0-9]+:[0-9]{2} left)?");

// The percentages of the drawn lines, in order (an erased line is none);
// fails on a line of another form.
std::vector<int> percentages(const Screen& screen) {
  std::vector<int> shown;
  for (const std::string& line : screen.drawn) {
    if (line.empty()) {
      continue;
    }
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, kStatusLine)) << line;
    if (!match.empty()) {
      shown.push_back(std::stoi(match[2]));
    }
  }
  return shown;
}

TEST(Progress, LongRunShowsItsProgressAndLeavesTheScreenAsItWas) {
  TerminalRun run;
  run.args = {students(3000000), "10", "0"};
  run.out = Stream::kTerminal;
  const TerminalOutcome result = run_on_terminal(run);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.wrote_profile, kProfiled);
  const Screen screen(result.terminal);
  EXPECT_EQ(screen.unknown, "");
  EXPECT_FALSE(screen.wrapped);
  EXPECT_EQ(screen.visible(), std::vector<std::string>{});
  EXPECT_EQ(screen.row, 0U);
  EXPECT_EQ(screen.column, 0U);

  const std::vector<int> shown = percentages(screen);
  ASSERT_FALSE(shown.empty()) << "a run of several seconds showed no line";
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  const std::regex ranking("ranking grade position ([0-9]+) of 10  [0-9]+%.*, about .* left");
  EXPECT_TRUE(std::any_of(screen.drawn.begin(), screen.drawn.end(), [&](const std::string& line) {
    return std::regex_match(line, ranking);
  }));
  // At most 10 redraws a second, once half a second has gone.
  EXPECT_LE(static_cast<double>(shown.size()), 10 * result.seconds + 2);
}

TEST(Progress, LineIsCutToANarrowTerminal) {
  TerminalRun run;
  run.args = {students(2000000), "5", "0"};
  run.columns = 30;
  const TerminalOutcome result = run_on_terminal(run);
  EXPECT_EQ(result.status, 0);
  const Screen screen(result.terminal, run.columns);
  EXPECT_FALSE(screen.wrapped);
  EXPECT_EQ(screen.visible(), std::vector<std::string>{});
  ASSERT_GT(screen.drawn.size(), 1U);
  for (const std::string& line : screen.drawn) {
    // Every line is longer than the terminal is wide; the last column stays
    // free, since a line that filled it would wrap at the next character.
    EXPECT_TRUE(line.empty() || line.size() == 29U) << line;
  }
}

// Runs that no one waits for, and runs whose standard error is no terminal,
// write nothing of the line anywhere.
TEST(Progress, NoLineOffATerminalNorForASmallRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stream out;
    Stream err;
  };
  const std::vector<Case> cases = {
      {"small run, tables on a pipe", {"3", "4", "1"}, Stream::kPipe, Stream::kTerminal},
      {"small run, no tables", {"3", "4", "0"}, Stream::kTerminal, Stream::kTerminal},
      // Standard output on the terminal is no reason to draw on standard error.
      {"long run, standard error on a pipe",
       {students(2000000), "5", "0"},
       Stream::kTerminal,
       Stream::kPipe},
      {"long run, both on pipes", {students(2000000), "5", "0"}, Stream::kPipe, Stream::kPipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run;
    run.args = c.args;
    run.out = c.out;
    run.err = c.err;
    const TerminalOutcome result = run_on_terminal(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.terminal, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

// Long enough for the line to show while the tables are ranked (most of a
// second) and printed, so that the timer's signals come while standard
// output is written; 24 grades a row make few lines of the cells.
const std::vector<std::string> kPrintedRun = {students(250000), "24", "1"};
constexpr long long kSecond = 1700000000;

TEST(Progress, StandardOutputIsTheSameWithAndWithoutTheTerminal) {
  const Outcome plain = run_args(kPrintedRun, kSecond);
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(plain.err, "");
  TerminalRun run;
  run.args = kPrintedRun;
  run.fixed_time = kSecond;
  const TerminalOutcome result = run_on_terminal(run);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.wrote_profile, kProfiled);
  EXPECT_TRUE(result.out == plain.out) << "standard output differs";
  const Screen screen(result.terminal);
  EXPECT_FALSE(percentages(screen).empty()) << "the run showed no line";
  EXPECT_EQ(screen.visible(), std::vector<std::string>{});
}

TEST(Progress, TablesPrintedOnTheTerminalCarryNoLine) {
  const Outcome plain = run_args(kPrintedRun, kSecond);
  ASSERT_EQ(plain.status, 0);
  TerminalRun run;
  run.args = kPrintedRun;
  run.out = Stream::kTerminal;
  run.fixed_time = kSecond;
  // Wide enough for a row of the tables on one line of the screen.
  run.columns = 250;
  const TerminalOutcome result = run_on_terminal(run);
  EXPECT_EQ(result.status, 0);
  const Screen screen(result.terminal, run.columns);
  EXPECT_FALSE(screen.wrapped);
  EXPECT_EQ(screen.unknown, "");
  // The line was shown while the tables were ranked, and erased before they
  // were printed: the screen holds the tables and nothing else.
  EXPECT_FALSE(percentages(screen).empty()) << "the run showed no line before printing";
  std::vector<std::string> tables;
  for (std::size_t start = 0; start < plain.out.size();) {
    const std::size_t end = plain.out.find('\n', start);
    tables.push_back(plain.out.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string> shown = screen.visible();
  ASSERT_EQ(shown.size(), tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    ASSERT_EQ(shown[i], tables[i]) << "line " << i;
  }
}

TEST(Progress, ErrorsAppearWholeOnACleanLine) {
  struct Case {
    const char* name;
    TerminalRun run;
    std::string line;
    // Whether the run lasts long enough to have shown the line first.
    bool shown_first;
  };
  std::vector<Case> cases;
#ifndef STUDENT_RANK_SANITIZED
  // `ulimit -v 65536`: refused before anything is built.
  cases.push_back({"address-space limit",
                   {{"200000", "100", "0"}, Stream::kPipe, Stream::kTerminal, -1, 64 << 20, {}},
                   "student_rank: not enough memory for 200000 students with 100 grades",
                   false});
  // The allocator runs out at the column copy of grade position 52, once
  // both tables (326 MB) are built and 51 copies of 1.6 MB were handed out:
  // seconds into the run.
  cases.push_back({"allocator out of memory midway",
                   {{"400000", "100", "0"},
                    Stream::kPipe,
                    Stream::kTerminal,
                    -1,
                    RLIM_INFINITY,
                    {std::string("LD_PRELOAD=") + FAILING_MALLOC_LIBRARY,
                     "STUDENT_RANK_TEST_MALLOC_LIMIT=" + std::to_string(390 << 20)}},
                   "student_rank: not enough memory for 400000 students with 100 grades",
                   true});
#endif
  cases.push_back({"full disk",
                   {kPrintedRun, Stream::kFull, Stream::kTerminal, -1, RLIM_INFINITY, {}},
                   "student_rank: write error: No space left on device",
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalOutcome result = run_on_terminal(c.run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.wrote_profile, kProfiled);
    const Screen screen(result.terminal);
    EXPECT_EQ(screen.unknown, "");
    EXPECT_EQ(screen.visible(), std::vector<std::string>{c.line});
    EXPECT_EQ(screen.lines[0], c.line) << "the message is not on the first line";
    if (c.shown_first) {
      EXPECT_FALSE(percentages(screen).empty()) << "the run showed no line before the message";
    }
  }
}

}  // namespace
