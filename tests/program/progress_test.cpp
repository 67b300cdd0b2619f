// The status line, on a real pseudo-terminal, as a person at an interactive
// shell meets it. Runs that must show the line while the test looks are held
// at their start until the line has come (tests/support/terminal.h): no test
// assumes how long a run takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "terminal.h"
#include "text.h"

namespace {

// The number of students for a run that lasts about as long in this build
// as `shipped` students do in the shipped one: the sanitized program, built
// without optimisation, is about five times slower. Only the time that a
// run takes once released depends on it, never whether a test passes.
std::string students(int shipped) {
#ifdef STUDENT_RANK_SANITIZED
  return std::to_string(shipped / 5);
#else
  return std::to_string(shipped);
#endif
}

// How long a held run is watched where the line must not come: three times
// the half second after which it would first be drawn, and then redrawn
// every tenth of a second. A line that came at all would come in it; a
// slower machine only makes the test weaker, never fail.
constexpr double kWouldHaveDrawn = 1.5;

constexpr long long kSecond = 1700000000;

TerminalRun held_run(std::vector<std::string> args) {
  TerminalRun run;
  run.invocation.args = std::move(args);
  run.hold = true;
  return run;
}

// Whether the bytes hold an escape character.
bool has_escape(const std::string& bytes) {
  return bytes.find('\033') != std::string::npos;
}

TEST(Progress, ForegroundRunShowsItsProgressAndLeavesTheScreenAsItWas) {
  TerminalRun run = held_run({students(3000000), "10", "0"});
  run.out = Stream::kTerminal;
  TerminalSession session(run);
  ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
  const TerminalOutcome result = session.finish();
  const double seconds = session.seconds();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.wrote_profile, kProfiled);
  const Screen screen(result.terminal);
  EXPECT_EQ(screen.unknown, "");
  EXPECT_FALSE(screen.wrapped);
  EXPECT_EQ(screen.visible(), std::vector<std::string>{});
  EXPECT_EQ(screen.row, 0U);
  EXPECT_EQ(screen.column, 0U);

  const std::vector<int> shown = percentages(screen);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  // Held at its first row: the drawing stage, in words, nothing done yet,
  // and no time left told before the run has shown a pace.
  EXPECT_TRUE(std::regex_match(screen.drawn.front(),
                               std::regex("drawing the grades  0%  [0-9]+:[0-9]{2} elapsed")))
      << screen.drawn.front();
  // At most 10 redraws a second, once half a second has gone.
  EXPECT_LE(static_cast<double>(shown.size()), 10 * seconds + 2);
}

// The run's time starts with its process: the first line comes half a
// second after the process started, and what the run spends before its
// line starts (loading, the memory check, its tables' memory taken ahead;
// here a wait as it loads) is in the elapsed time, the first line then
// coming at once.
TEST(Progress, ElapsedTimeStartsWithTheProcess) {
  for (const int delay : {0, 2100}) {
    SCOPED_TRACE(std::to_string(delay) + " ms before main");
    TerminalRun run = held_run({students(200000), "10", "0"});
    run.invocation.environment = {"STUDENT_RANK_TEST_START_DELAY_MS=" + std::to_string(delay)};
    TerminalSession session(run);
    ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
    // The process started after the session did.
    EXPECT_GE(session.seconds(), std::max(0.5, delay / 1000.0)) << "the first line came too soon";
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 0);
    const Screen screen(result.terminal);
    ASSERT_FALSE(screen.drawn.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(screen.drawn.front(), match, kStatusLine)) << screen.drawn.front();
    const std::string elapsed = match[4];
    EXPECT_GE(std::stoi(elapsed.substr(elapsed.find(':') + 1)), delay / 1000)
        << screen.drawn.front();
  }
}

// A terminal out of canonical mode belongs to a program that draws the
// screen itself (less, to which the tables may go, an editor): the run
// draws nothing over it.
TEST(Progress, TerminalOwnedByAPagerGetsNoLine) {
  TerminalRun run = held_run({students(200000), "10", "0"});
  run.canonical = false;
  TerminalSession session(run);
  session.watch(kWouldHaveDrawn);
  const TerminalOutcome result = session.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.terminal, "");
}

// A narrow terminal loses words before figures and leaves the last column
// free. From 14 columns every time figure has its word; below, the one
// figure that may stand bare is the time left, so that a held run, whose
// time left is never told, draws none; where not even the percentage and
// a time figure fit, no line is drawn.
TEST(Progress, LineFitsTheWidthByShorteningWords) {
  enum class Words { kShown, kEither, kNone };
  struct Case {
    unsigned short columns;
    bool line;  // while held
    // Whether the stage shows in words: on a terminal as wide as most, and
    // never where even "drawing the grades" and the figures do not fit.
    Words words;
  };
  for (const Case& c :
       {Case{80, true, Words::kShown}, Case{40, true, Words::kEither}, Case{20, true, Words::kNone},
        Case{17, true, Words::kNone}, Case{16, true, Words::kNone}, Case{15, true, Words::kNone},
        Case{14, true, Words::kNone}, Case{12, true, Words::kNone}, Case{10, false, Words::kNone},
        Case{8, false, Words::kNone}}) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    TerminalRun run = held_run({students(2000000), "10", "0"});
    run.columns = c.columns;
    TerminalSession session(run);
    if (c.line) {
      ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
    } else {
      session.watch(kWouldHaveDrawn);
    }
    const std::size_t held = session.terminal().size();
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 0);
    const Screen screen(result.terminal, c.columns);
    EXPECT_FALSE(screen.wrapped);
    EXPECT_EQ(screen.visible(), std::vector<std::string>{});
    if (!c.line) {
      EXPECT_EQ(result.terminal.substr(0, held), "") << "drawn with nothing to tell";
      if (c.columns < 10) {
        EXPECT_EQ(result.terminal, "");
      }
      continue;
    }
    bool in_words = false;
    for (const std::string& line : screen.drawn) {
      EXPECT_LT(line.size(), c.columns) << line;
      std::smatch match;
      EXPECT_TRUE(line.empty() || std::regex_match(line, match, kStatusLine)) << line;
      in_words = in_words || (!match.empty() && match[1].matched);
      if (c.columns >= 14) {
        EXPECT_FALSE(!match.empty() && match[8].matched)
            << "a time figure without its word: " << line;
      }
    }
    // While held, the time left is not told: no figure stands bare.
    for (const std::string& line : Screen(result.terminal.substr(0, held), c.columns).drawn) {
      std::smatch match;
      EXPECT_FALSE(std::regex_match(line, match, kStatusLine) && match[8].matched)
          << "the elapsed time bare: " << line;
    }
    EXPECT_FALSE(percentages(screen).empty());
    if (c.words != Words::kEither) {
      EXPECT_EQ(in_words, c.words == Words::kShown);
    }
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
    bool held;
  };
  const std::vector<Case> cases = {
      {"small run, tables on a pipe", {"3", "4", "1"}, Stream::kPipe, Stream::kTerminal, false},
      {"small run, no tables", {"3", "4", "0"}, Stream::kTerminal, Stream::kTerminal, false},
      // Standard output on the terminal is no reason to draw on standard error.
      {"held run, standard error on a pipe",
       {"2000", "5", "0"},
       Stream::kTerminal,
       Stream::kPipe,
       true},
      {"held run, both on pipes", {"2000", "5", "0"}, Stream::kPipe, Stream::kPipe, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run;
    run.invocation.args = c.args;
    run.out = c.out;
    run.err = c.err;
    run.hold = c.held;
    TerminalSession session(run);
    if (c.held) {
      session.watch(kWouldHaveDrawn);
    }
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.terminal, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.wrote_profile, kProfiled);
  }
}

// A job in the background writes nothing to the terminal, so that it is
// never stopped for it (`stty tostop`) nor draws over the shell's prompt;
// moved to the foreground, it draws its line, and moved back, it stops.
TEST(Progress, BackgroundJobWritesNothingToTheTerminal) {
  enum class Moves { kStaysInTheBackground, kComesToTheForeground, kGoesToTheBackground };
  struct Case {
    const char* name;
    Moves moves;
  };
  const std::vector<Case> cases = {
      {"in the background throughout", Moves::kStaysInTheBackground},
      {"started in the background, then `fg`", Moves::kComesToTheForeground},
      {"started in the foreground, then moved to the background", Moves::kGoesToTheBackground},
  };
  for (const bool tostop : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tostop ? ", tostop" : ", -tostop"));
      TerminalRun run = held_run({"20000", "10", "0"});
      run.tostop = tostop;
      run.background = c.moves != Moves::kGoesToTheBackground;
      TerminalSession session(run);
      std::size_t moved = 0;
      switch (c.moves) {
        case Moves::kStaysInTheBackground:
          session.watch(kWouldHaveDrawn);
          break;
        case Moves::kComesToTheForeground:
          session.watch(kWouldHaveDrawn);
          EXPECT_EQ(session.terminal(), "") << "drawn from the background";
          session.foreground();
          EXPECT_TRUE(session.wait_for_line()) << "no line once in the foreground";
          break;
        case Moves::kGoesToTheBackground:
          EXPECT_TRUE(session.wait_for_line()) << "no line in the foreground";
          session.background();
          moved = session.terminal().size();
          session.watch(kWouldHaveDrawn);
          break;
      }
      const TerminalOutcome result = session.finish();
      EXPECT_FALSE(result.stopped_by_terminal) << "stopped for writing to the terminal";
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.wrote_profile, kProfiled);
      const Screen screen(result.terminal);
      EXPECT_EQ(screen.unknown, "");
      switch (c.moves) {
        case Moves::kStaysInTheBackground:
          EXPECT_EQ(result.terminal, "");
          break;
        case Moves::kComesToTheForeground:
          EXPECT_FALSE(percentages(screen).empty());
          EXPECT_EQ(screen.visible(), std::vector<std::string>{});
          break;
        case Moves::kGoesToTheBackground: {
          // A line may have been on its way as the job was moved; no other
          // came, and the line was not erased over the shell's prompt.
          const Screen after(result.terminal.substr(moved));
          EXPECT_LE(after.drawn.size(), 1U) << result.terminal.substr(moved);
          EXPECT_EQ(std::count(after.drawn.begin(), after.drawn.end(), ""), 0);
          break;
        }
      }
    }
  }
}

// A terminal that takes nothing (stopped with Ctrl-S) never holds the run
// up: a line that it cannot take now is left out. At the end, standard
// output is closed first, and the erase is waited for a bounded time: a
// terminal that stays stopped past it is left with the line, and the run
// ends all the same.
TEST(Progress, TerminalStoppedWithXoffNeverHoldsTheRunUp) {
  TerminalRun run = held_run({students(200000), "10", "0"});
  TerminalSession session(run);
  ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
  session.type("\x13");
  // Held a while longer, the line changes (its elapsed time) at least once
  // while the terminal takes nothing: a run that waited for it would never
  // end.
  session.watch(2 * kWouldHaveDrawn);
  const std::size_t stopped = session.terminal().size();
  session.release();
  ASSERT_TRUE(session.wait_output_closed()) << "standard output waited for the terminal";
  ASSERT_TRUE(session.wait_ended(120)) << "the run waited for the stopped terminal without end";
  EXPECT_EQ(session.terminal().size(), stopped) << "written to a stopped terminal";
  const TerminalOutcome result = session.finish(60);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.wrote_profile, kProfiled);
}

// Started with an ending signal ignored (SIGHUP under nohup, SIGINT for a
// job that a script puts in the background), the run keeps it ignored
// while its line shows.
TEST(Progress, IgnoredEndingStaysIgnored) {
  for (const int signal_number : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    TerminalRun run = held_run({students(200000), "10", "0"});
    run.invocation.ignored_signals = {signal_number};
    TerminalSession session(run);
    ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
    session.send_signal(signal_number);
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 0) << "ended by an ignored signal";
    EXPECT_EQ(Screen(result.terminal).visible(), std::vector<std::string>{});
  }
}

#ifndef STUDENT_RANK_SANITIZED
// A run with less than half a second left when its line would first be
// drawn draws nothing at all, then or later: held at its last grade
// position past the first draw, it has next to nothing left. Held at its
// first one instead, it draws. (The hold is a preloaded malloc, which the
// sanitizers' own allocator does not let in.)
TEST(Progress, RunTooShortAtTheFirstDrawDrawsNothing) {
  constexpr int kStudents = 30000;
  for (const int position : {10, 1}) {
    SCOPED_TRACE("held at the copy of grade position " + std::to_string(position) + " of 10");
    TerminalRun run = held_run({std::to_string(kStudents), "10", "0"});
    run.invocation.environment = {
        std::string("LD_PRELOAD=") + FIXED_CLOCK_LIBRARY + ":" + FAILING_MALLOC_LIBRARY,
        "STUDENT_RANK_TEST_HOLD_AT_MALLOC=" + std::to_string(kStudents * sizeof(int)) + ":" +
            std::to_string(position)};
    TerminalSession session(run);
    session.watch(kWouldHaveDrawn);
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 0);
    if (position == 10) {
      EXPECT_EQ(result.terminal, "") << "drawn with little left";
    } else {
      EXPECT_FALSE(percentages(Screen(result.terminal)).empty()) << "no line while held";
    }
  }
}
#endif

// With TERM unset or dumb, the line is drawn with a carriage return and
// spaces, and erased with spaces: no escape sequence.
TEST(Progress, DumbTerminalGetsNoEscapeSequence) {
  for (const char* term : {"dumb", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(term == nullptr ? "TERM unset" : term);
    TerminalRun run = held_run({students(200000), "10", "0"});
    run.out = Stream::kTerminal;
    run.term = term;
    TerminalSession session(run);
    ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(has_escape(result.terminal));
    const Screen screen(result.terminal);
    EXPECT_FALSE(screen.wrapped);
    EXPECT_EQ(screen.unknown, "");
    EXPECT_EQ(screen.visible(), std::vector<std::string>{});
    EXPECT_FALSE(percentages(screen).empty());
    EXPECT_EQ(screen.drawn.back(), "") << "not erased at the end";
  }
  // The same run on a terminal that knows the sequence uses it.
  TerminalRun run = held_run({students(200000), "10", "0"});
  TerminalSession session(run);
  ASSERT_TRUE(session.wait_for_line());
  EXPECT_TRUE(has_escape(session.finish().terminal));
}

// Ctrl-Z, some seconds stopped, and `fg`: the time stopped is not in the
// elapsed time shown, and the line is drawn again once the job goes on.
TEST(Progress, TimeStoppedCountsNotInTheElapsedTime) {
  TerminalRun run = held_run({students(200000), "10", "0"});
  TerminalSession session(run);
  ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
  session.type("\x1a");
  ASSERT_TRUE(session.wait_stopped()) << "Ctrl-Z did not stop the job";
  const double stopped_at = session.seconds();
  session.watch(3);
  // At least this long stopped: the job goes on only after the SIGCONT.
  const double stopped = session.seconds() - stopped_at;
  const std::size_t continued = session.terminal().size();
  session.continue_job();
  ASSERT_TRUE(session.wait_for_line(continued)) << "no line after `fg`";
  const double read_at = session.seconds();
  const Screen after(session.terminal().substr(continued));
  const TerminalOutcome result = session.finish();
  EXPECT_EQ(result.status, 0);
  std::smatch match;
  const std::string line = after.drawn.empty() ? "" : after.drawn.back();
  ASSERT_TRUE(std::regex_match(line, match, kStatusLine)) << line;
  const std::string elapsed = match[4];
  const int shown = std::stoi(elapsed.substr(0, elapsed.find(':'))) * 60 +
                    std::stoi(elapsed.substr(elapsed.find(':') + 1));
  // The line was drawn before it was read, by a run that started after the
  // session did and stood still for at least `stopped` seconds.
  EXPECT_LE(shown, read_at - stopped) << line;
}

// Tables that go into a pipe may go to a pager that owns the screen: the
// line is erased before they are printed and not drawn while they go, even
// while the run waits for the pipe's reader.
TEST(Progress, TablesIntoAPipeAreNotDrawnOver) {
  const std::vector<std::string> args = {"20000", "10", "1"};
  const Outcome plain = run_args(args, kSecond);
  ASSERT_EQ(plain.status, 0);
  TerminalRun run = held_run(args);
  run.invocation.fixed_time = kSecond;
  TerminalSession session(run);
  ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
  session.release();
  // The erase, before the tables; then the run waits on the full pipe,
  // which is left unread a while.
  ASSERT_TRUE(session.wait_for_erase(0, 120, false)) << "the line was not erased";
  const std::size_t erased = session.terminal().size();
  session.watch(kWouldHaveDrawn, false);
  const TerminalOutcome result = session.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out == plain.out) << "standard output differs";
  EXPECT_EQ(result.terminal.substr(erased), "") << "drawn while the tables were printed";
  EXPECT_EQ(Screen(result.terminal).visible(), std::vector<std::string>{});
}

// Long enough for the timer's signals to come while standard output is
// written, on most machines; 24 grades a row make few lines of the cells.
const std::vector<std::string> kPrintedRun = {students(250000), "24", "1"};

TEST(Progress, StandardOutputIsTheSameWithAndWithoutTheTerminal) {
  const Outcome plain = run_args(kPrintedRun, kSecond);
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(plain.err, "");
  // Into a file, the line goes on while the tables are printed.
  TerminalRun run = held_run(kPrintedRun);
  run.invocation.fixed_time = kSecond;
  run.out = Stream::kFile;
  TerminalSession session(run);
  ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
  const TerminalOutcome result = session.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.wrote_profile, kProfiled);
  EXPECT_TRUE(result.out == plain.out) << "standard output differs";
  const Screen screen(result.terminal);
  EXPECT_FALSE(percentages(screen).empty());
  EXPECT_EQ(screen.visible(), std::vector<std::string>{});
}

TEST(Progress, TablesPrintedOnTheTerminalCarryNoLine) {
  const Outcome plain = run_args(kPrintedRun, kSecond);
  ASSERT_EQ(plain.status, 0);
  TerminalRun run = held_run(kPrintedRun);
  run.out = Stream::kTerminal;
  run.invocation.fixed_time = kSecond;
  // Wide enough for a row of the tables on one line of the screen.
  run.columns = 250;
  TerminalSession session(run);
  ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
  const TerminalOutcome result = session.finish();
  EXPECT_EQ(result.status, 0);
  const Screen screen(result.terminal, run.columns);
  EXPECT_FALSE(screen.wrapped);
  EXPECT_EQ(screen.unknown, "");
  // The line was shown while the tables were built, and erased before they
  // were printed: the screen holds the tables and nothing else.
  EXPECT_FALSE(percentages(screen).empty());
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
  };
  std::vector<Case> cases;
#ifndef STUDENT_RANK_SANITIZED
  // `ulimit -v 65536`: refused before anything is built, or any line shown.
  Case refused{"address-space limit",
               {},
               "student_rank: not enough memory for 200000 students "
               "with 100 grades"};
  refused.run.invocation.args = {"200000", "100", "0"};
  refused.run.invocation.address_space = 64 << 20;
  cases.push_back(refused);
  // The allocator runs out at the column copy of grade position 52, once
  // both tables (326 MB) are built and 51 copies of 1.6 MB were handed out.
  Case midway{"allocator out of memory midway", held_run({"400000", "100", "0"}),
              "student_rank: not enough memory for 400000 students with 100 grades"};
  midway.run.invocation.fixed_time = kSecond;
  midway.run.invocation.environment = {
      std::string("LD_PRELOAD=") + FIXED_CLOCK_LIBRARY + ":" + FAILING_MALLOC_LIBRARY,
      "STUDENT_RANK_TEST_MALLOC_LIMIT=" + std::to_string(390 << 20)};
  cases.push_back(midway);
#endif
  Case full{"full disk", held_run(kPrintedRun),
            "student_rank: write error: No space left on device"};
  full.run.out = Stream::kFull;
  cases.push_back(full);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalSession session(c.run);
    if (c.run.hold) {
      ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
    }
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.wrote_profile, kProfiled);
    const Screen screen(result.terminal);
    EXPECT_EQ(screen.unknown, "");
    EXPECT_EQ(screen.visible(), std::vector<std::string>{c.line});
    EXPECT_EQ(screen.lines[0], c.line) << "the message is not on the first line";
    EXPECT_EQ(percentages(screen).empty(), !c.run.hold);
  }
}

}  // namespace

namespace {

// However the run ends, the screen holds no line of it afterwards (and no
// process of it is left: TerminalSession::finish fails the test then): a
// signal that ends it, a terminal stopped with Ctrl-S until 3 s after the
// run's work ends (the reader of its standard output sees the end at once),
// also when the run leads the terminal's session, a terminal too narrow for any form (the erase
// comes at the resize, as SIGKILL leaves no other chance). A stop from outside never moves the
// percentage: it is a share of the work.
TEST(Progress, EveryEndingLeavesTheScreenClean) {
  enum class Ending { kCtrlC, kTerminate, kFileSizeLimit, kXoffPastTheEnd, kNarrowThenKill, kStop };
  struct Case {
    const char* name;
    Ending ending;
    int status;
    bool leads_session = false;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", Ending::kCtrlC, 128 + SIGINT},
      {"SIGTERM", Ending::kTerminate, 128 + SIGTERM},
      {"SIGXFSZ past ulimit -f", Ending::kFileSizeLimit, 128 + SIGXFSZ},
      {"Ctrl-S until 3 s after the end, then Ctrl-Q", Ending::kXoffPastTheEnd, 0},
      {"leading its session, Ctrl-S until 3 s after the end, then Ctrl-Q", Ending::kXoffPastTheEnd,
       0, true},
      {"8 columns, then SIGKILL", Ending::kNarrowThenKill, 128 + SIGKILL},
      {"SIGSTOP for 3 s from outside", Ending::kStop, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run = held_run({students(3000000), "10", "0"});
    run.leads_session = c.leads_session;
    if (c.ending == Ending::kFileSizeLimit) {
      // Printed into a file, the line goes on until the limit ends the run.
      run.invocation.args = {students(200000), "10", "1"};
      run.out = Stream::kFile;
      run.invocation.file_size = 64 << 10;
    }
    TerminalSession session(run);
    ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
    std::size_t stopped_at = 0;
    std::size_t continued_at = 0;
    switch (c.ending) {
      case Ending::kCtrlC:
        session.type("\x03");
        break;
      case Ending::kTerminate:
        session.send_signal(SIGTERM);
        break;
      case Ending::kFileSizeLimit:
        break;
      case Ending::kXoffPastTheEnd:
        // The reader of standard output (a pipe, as `| cat`) sees its end
        // when the run's work ends, the terminal still stopped.
        session.type("\x13");
        session.release();
        ASSERT_TRUE(session.wait_output_closed()) << "standard output waited for the terminal";
        session.watch(3);
        session.type("\x11");
        break;
      case Ending::kNarrowThenKill: {
        const std::size_t wide = session.terminal().size();
        session.resize(8);
        EXPECT_TRUE(session.wait_for_erase(wide)) << "not erased at the resize";
        session.send_signal(SIGKILL);
        break;
      }
      case Ending::kStop:
        session.release();
        session.watch(kWouldHaveDrawn);
        session.send_signal(SIGSTOP);
        stopped_at = session.terminal().size();
        session.watch(3);
        continued_at = session.terminal().size();
        session.send_signal(SIGCONT);
        break;
    }
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.wrote_profile, kProfiled && c.status == 0);
    const Screen screen(result.terminal);
    EXPECT_EQ(screen.unknown, "");
    EXPECT_EQ(screen.visible(), std::vector<std::string>{});
    EXPECT_EQ(screen.column, 0U);
    if (c.ending == Ending::kStop) {
      EXPECT_EQ(continued_at, stopped_at) << "drawn while stopped";
      // The rise across the stop against the largest between two lines
      // elsewhere: a share of the time would rise there by the 3 s.
      const std::vector<int> before = percentages(Screen(result.terminal.substr(0, stopped_at)));
      const std::vector<int> after = percentages(Screen(result.terminal.substr(stopped_at)));
      if (before.empty() || after.empty()) {
        continue;  // the run ended before the stop, or at it
      }
      int largest = 0;
      for (const std::vector<int>* part : {&before, &after}) {
        for (std::size_t i = 1; i < part->size(); ++i) {
          largest = std::max(largest, (*part)[i] - (*part)[i - 1]);
        }
      }
      EXPECT_LE(after.front() - before.back(), largest + 1)
          << "from " << before.back() << "% to " << after.front() << "% across the stop";
    }
  }
}

// The time left that the line tells, in whole seconds, or -1 when none.
int told_left(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(line, match, kStatusLine)) {
    return -1;
  }
  for (const int group : {5, 6, 8}) {
    if (match[group].matched) {
      const std::string figure = match[group];
      return std::stoi(figure.substr(0, figure.find(':'))) * 60 +
             std::stoi(figure.substr(figure.find(':') + 1, 2));
    }
  }
  return -1;
}

// A stop from outside (SIGSTOP, then SIGCONT) counts not in the run's pace:
// the time left told after it stays in the band of the one told before
// it, where a pace that counted the 3 s would add a second to every grade
// position left. With SIGCONT ignored from the start, the pause in the
// timer's ticks tells of the stop.
TEST(Progress, StopFromOutsideCountsNotInTheTimeLeft) {
  for (const bool continue_ignored : {false, true}) {
    SCOPED_TRACE(continue_ignored ? "SIGCONT ignored" : "SIGCONT at its default");
    TerminalRun run = held_run({students(5000000), "10", "0"});
    if (continue_ignored) {
      run.invocation.ignored_signals = {SIGCONT};
    }
    TerminalSession session(run);
    ASSERT_TRUE(session.wait_for_line()) << "no line while the run was held";
    session.release();
    // Past the first grade position, whose pace the estimate has then seen,
    // with a time left told and six or more grade positions left, each of
    // which a pace that counted the stop would lengthen.
    const std::regex later("ranking grade position ([2-4]) of 10  .* left");
    std::string before;
    while (before.empty() && session.wait_for_text("\r", session.terminal().size(), 120)) {
      const Screen screen(session.terminal());
      if (!screen.drawn.empty() && std::regex_match(screen.drawn.back(), later)) {
        before = screen.drawn.back();
      }
    }
    ASSERT_FALSE(before.empty()) << "no line at the second to fourth grade positions";
    const std::size_t stopped_at = session.terminal().size();
    session.send_signal(SIGSTOP);
    session.watch(3);
    session.send_signal(SIGCONT);
    const TerminalOutcome result = session.finish();
    EXPECT_EQ(result.status, 0);
    const int told_before = told_left(before);
    int most_after = -1;
    for (const std::string& line : Screen(result.terminal.substr(stopped_at)).drawn) {
      most_after = std::max(most_after, told_left(line));
    }
    EXPECT_LE(most_after, 1.1 * told_before + 2) << "before the stop: " << before;
  }
}

// A tmux server of the test's own, on a socket of its own; killed with
// everything in it when the test ends.
class Tmux {
 public:
  Tmux()
      : socket_("student_rank_reflow_" + std::to_string(getpid())),
        directory_(std::filesystem::temp_directory_path() / socket_) {
    std::filesystem::create_directories(directory_);
    // Read as the server starts, before any pane exists: a pane stays,
    // dead, once its program has ended, to be read.
    std::FILE* configuration = std::fopen((directory_ / "tmux.conf").c_str(), "w");
    if (configuration != nullptr) {
      std::fputs("set-option -g remain-on-exit on\n", configuration);
      std::fclose(configuration);
    }
  }
  ~Tmux() {
    run("kill-server");
    std::filesystem::remove_all(directory_);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // What a tmux command of this server prints.
  std::string run(const std::string& arguments) const {
    const std::string command = "env -u TMUX tmux -L " + socket_ + " -f " +
                                (directory_ / "tmux.conf").string() + " " + arguments +
                                " 2>/dev/null";
    std::string printed;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        printed.append(buffer, got);
      }
      pclose(pipe);
    }
    return printed;
  }
  const std::filesystem::path& directory() const {
    return directory_;
  }
  // Asks `format` of the pane until `done` holds of the answer, for at most
  // `seconds`; returns the last answer.
  std::string wait(const std::string& format, bool (*done)(const std::string&),
                   double seconds = 120) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string answer;
    while (!done(answer = run(format)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answer;
  }

 private:
  std::string socket_;
  std::filesystem::path directory_;
};

// tmux reflows its lines when its window is narrowed: a line drawn at 100
// columns becomes three rows at 30, with the cursor where it was in the
// text. The next line, or the erase, clears them all; nothing of the run
// stays on the screen. The run is stopped while the window is narrowed, so
// that the line drawn wide is there when it is.
TEST(Progress, LineThatATerminalReflowsLeavesNothing) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tmux is not installed";
  }
  const Tmux tmux;
  // Lines above the run's, as a shell's prompt and command are: tmux keeps
  // the cursor's row where it was in the text, and the rows above it go
  // into its history.
  tmux.run("new-session -d -x 100 -y 12 -c " + tmux.directory().string() +
           " -- sh -c 'echo one; echo two; echo three; exec \"$0\" \"$@\"' " + STUDENT_RANK_BINARY +
           " " + students(5000000) + " 10 0");
  const auto has_line = [](const std::string& screen) {
    return screen.find("% ") != std::string::npos;
  };
  ASSERT_TRUE(has_line(tmux.wait("capture-pane -p", has_line))) << "no line in tmux";
  const pid_t program = std::stoi(tmux.run("display-message -p '#{pane_pid}'"));
  ASSERT_EQ(kill(program, SIGSTOP), 0);
  tmux.run("resize-window -x 30");
  const std::string narrowed = tmux.wait("display-message -p '#{window_width}'",
                                         [](const std::string& width) { return width == "30\n"; });
  EXPECT_EQ(narrowed, "30\n");
  // Reflowed into rows that each hold part of the line.
  const std::string reflowed = tmux.run("capture-pane -p -S -");
  kill(program, SIGCONT);
  // tmux tells a pane dead at the end of its terminal's output, and its
  // status once it has reaped the program.
  const std::string status = tmux.wait("display-message -p '#{pane_dead_status}'",
                                       [](const std::string& told) { return told.size() > 1; });
  // A run still there is told by its state and where the kernel holds it,
  // then ended, so that the server's end does not wait for it.
  const std::string proc = "/proc/" + std::to_string(program);
  const std::string held = file_text(proc + "/stat") + " wchan " + file_text(proc + "/wchan");
  if (status.size() <= 1) {
    kill(program, SIGKILL);
  }
  ASSERT_EQ(status, "0\n") << "the run did not end, or not with status 0; it was: " << held;
  // The screen and its history: the lines before the run's, and tmux's own.
  const std::string after = tmux.run("capture-pane -p -S -");
  ASSERT_NE(after.find("three"), std::string::npos) << "no screen read: " << after;
  std::istringstream screen(after);
  for (std::string row; std::getline(screen, row);) {
    EXPECT_TRUE(row.find_first_not_of(' ') == std::string::npos || row == "one" || row == "two" ||
                row == "three" || row.rfind("Pane is dead", 0) == 0)
        << "left on the screen: \"" << row << "\"; narrowed, it read:\n"
        << reflowed;
  }
}

}  // namespace
