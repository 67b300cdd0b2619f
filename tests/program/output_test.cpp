// What becomes of printed output that a file cannot take: the run ends as a
// write error with the reason of the first write that failed, and the file
// holds a prefix of the output, never pieces of it spliced together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/standard_output.h"
#include "run_program.h"
#include "scratch_mount.h"
#include "terminal.h"
#include "text.h"

namespace {

constexpr long long kSecond = 1700000000;

// What a run of these arguments prints, on a pipe, with the test's clock.
std::string reference_output(const std::vector<std::string>& args) {
  const Outcome result = run_args(args, kSecond);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// Runs the program with `args` and the test's clock, standard output into
// `out`, through `launcher` (which ends by running the program).
Outcome run_into(const std::string& out, const std::vector<std::string>& args,
                 std::vector<std::string> launcher = {}) {
  Invocation run;
  run.args = args;
  run.fixed_time = kSecond;
  launcher.insert(launcher.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" > '" + out + "'"});
  run.launcher = launcher;
  return run_program(run);
}

void expect_prefix(const std::string& written, const std::string& whole) {
  EXPECT_LT(written.size(), whole.size());
  EXPECT_TRUE(whole.compare(0, written.size(), written) == 0)
      << "the file is not the output's first " << written.size() << " bytes";
}

TEST(PrintedIntoAFile, FullFileSystemKeepsAPrefixAndSaysNoSpace) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  const std::vector<std::string> args = {"100000", "10", "1"};  // about 21 MB
  const std::string whole = reference_output(args);
  const std::string build = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    ScratchMount disk;
  };
  std::vector<Case> cases;
  cases.push_back({"tmpfs of 1 MiB", ScratchMount::tmpfs(build, 1 << 20)});
  cases.push_back(
      {"ext4 of 8 MiB",
       ScratchMount::ext4(build, build + "/full." + std::to_string(getpid()) + ".img", 8 << 20)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.disk.reason(), "");
    const std::string out = c.disk.path() + "/out.txt";
    const Outcome result = run_into(out, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, STUDENT_RANK_BINARY ": write error: No space left on device\n");
    EXPECT_EQ(result.wrote_profile, kProfiled);
    const std::string written = file_text(out);
    EXPECT_GT(written.size(), 0U);
    expect_prefix(written, whole);
  }
}

// The file size limit (ulimit -f) with SIGXFSZ ignored: the write that
// reaches it is cut short, and the next fails with EFBIG. The limit falls
// within the run's last write (stdout writes 64 KiB at a time), so that a
// short write taken for a whole one would end the run as a success.
TEST(PrintedIntoAFile, FileSizeLimitIsAWriteErrorAtItsByte) {
  const std::vector<std::string> args = {"3000", "10", "1"};
  const std::string whole = reference_output(args);
  const std::size_t last_write = whole.size() % 65536;
  ASSERT_GT(last_write, 2U);
  const std::size_t limit = whole.size() - last_write / 2;
  const std::string directory = std::filesystem::current_path().string();
  const std::string out = directory + "/fsize." + std::to_string(getpid()) + ".txt";
  Invocation run;
  run.args = args;
  run.fixed_time = kSecond;
  run.ignored_signals = {SIGXFSZ};
  run.launcher = {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "/bin/sh", "-c",
                  "exec \"$0\" \"$@\" > '" + out + "'"};
  const Outcome result = run_program(run);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, STUDENT_RANK_BINARY ": write error: File too large\n");
  EXPECT_EQ(result.wrote_profile, kProfiled);
  const std::string written = file_text(out);
  EXPECT_EQ(written.size(), limit);
  expect_prefix(written, whole);
  std::filesystem::remove(out);
}

// A file in memory has its pages allocated ahead, where the run will write,
// for a printed size that beyond 100,000 students is only a bound: the file
// holds what it held and then the tables, byte for byte, and is no longer,
// whether it was written from its start or appended to (where the offset
// stays 0 and the writes land at the end).
TEST(PrintedIntoAFile, InMemoryHoldsWhatItHeldThenTheTablesAndNoMore) {
  const ScratchMount memory =
      ScratchMount::tmpfs(std::filesystem::current_path().string(), 128 << 20);
  if (!memory.reason().empty()) {
    GTEST_SKIP() << memory.reason();
  }
  const std::vector<std::string> args = {"200000", "10", "1"};  // about 41 MB
  const std::string whole = reference_output(args);
  struct Case {
    const char* redirection;
    std::string held;
  };
  const std::vector<Case> cases = {
      {">", ""},
      {">>", std::string(1 << 20, 'h') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirection);
    const std::string out = memory.path() + "/out.txt";
    {
      std::ofstream file(out, std::ios::binary);
      file << c.held;
    }
    Invocation run;
    run.args = args;
    run.fixed_time = kSecond;
    run.launcher = {"/bin/sh", "-c",
                    "exec \"$0\" \"$@\" " + std::string(c.redirection) + " '" + out + "'"};
    const Outcome result = run_program(run);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string written = file_text(out);
    EXPECT_EQ(written.size(), c.held.size() + whole.size());
    EXPECT_TRUE(written == c.held + whole) << "the file is not what it held and then the tables";
    std::filesystem::remove(out);
  }
}

// After a write that failed, the stream writes nothing more, even where a
// later write would succeed: here a FIFO whose reader has gone (EPIPE, with
// SIGPIPE ignored) and which a new reader then opens. In a process of its
// own, whose standard output it takes.
TEST(StandardOutput, WritesNothingAfterTheFirstFailedWrite) {
  const std::string fifo =
      std::filesystem::current_path().string() + "/fifo." + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        const int first_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        const int writer = open(fifo.c_str(), O_WRONLY);
        if (first_reader < 0 || writer < 0 || dup2(writer, STDOUT_FILENO) < 0) {
          _exit(2);
        }
        close(writer);
        set_up_standard_output(find_output_file(STDOUT_FILENO), false);
        close(first_reader);
        std::fputs("lost\n", stdout);
        std::fflush(stdout);
        const int second_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        std::fputs("after the loss\n", stdout);
        std::fflush(stdout);
        char byte = 0;
        const bool nothing_came = read(second_reader, &byte, 1) <= 0;
        _exit(finish_standard_output("stream", 0) == 1 && nothing_came ? 0 : 3);
      },
      testing::ExitedWithCode(0), "^stream: write error: Broken pipe\n$");
  unlink(fifo.c_str());
}

// The processor time that process `pid` has used so far, in clock ticks
// (user and system); -1 when it cannot be read.
long long cpu_ticks(pid_t pid) {
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return -1;
  }
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(name_end + 2));
  std::string skipped;
  for (int field = 3; field <= 13 && fields >> skipped; ++field) {
  }
  long long user = -1;
  long long system = -1;
  fields >> user >> system;
  return fields ? user + system : -1;
}

// A pipe left non-blocking by the process that started the run, and read
// only once it is full: the write that finds it so (EAGAIN) waits for room
// in poll, using no processor time while the pipe stays full, and the
// output comes whole, without a write error.
TEST(StandardOutput, WaitsForANonBlockingPipeThatIsReadLate) {
  const std::vector<std::string> args = {"300000", "10", "1"};  // about 60 MB
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
  const int capacity = fcntl(pipe_ends[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  Invocation run;
  run.args = args;
  run.fixed_time = kSecond;
  const std::string directory = std::filesystem::current_path().string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    exec_invocation(run, directory);
  }
  close(pipe_ends[1]);
  // Until the pipe is full or the run has ended; the bound only guards
  // against a hung run.
  int status = -1;
  bool ended = false;
  for (int waited = 0; waited < 120000; waited += 10) {
    int held = 0;
    ended = waitpid(child, &status, WNOHANG) == child;
    if (ended || (ioctl(pipe_ends[0], FIONREAD, &held) == 0 && held >= capacity)) {
      break;
    }
    usleep(10000);
  }
  EXPECT_FALSE(ended) << "the run ended before the pipe was full";
  if (!ended) {
    // A writer that tried again at once would spend the whole wait on the
    // processor; one in poll spends none of it.
    const long long before = cpu_ticks(child);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long used = cpu_ticks(child) - before;
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(before, 0);
    const double seconds = static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LT(seconds, waited / 10)
        << "the run used " << seconds << " s of processor time in " << waited
        << " s with its output pipe full; expected under a tenth of that";
  }
  std::string out;
  char block[1 << 16];
  for (ssize_t got; (got = read(pipe_ends[0], block, sizeof block)) != 0;) {
    if (got > 0) {
      out.append(block, static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(pipe_ends[0]);
  if (!ended) {
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(out == reference_output(args))
      << "standard output differs from a run's on a blocking pipe (" << out.size() << " bytes)";
}

// On a terminal, standard output is line-buffered: every write of it ends a
// line, so that what a person sees is never a row cut short.
TEST(StandardOutput, StaysLineBufferedOnATerminal) {
  const std::string log =
      std::filesystem::current_path().string() + "/writes." + std::to_string(getpid()) + ".txt";
  std::filesystem::remove(log);
  TerminalRun run;
  run.invocation.args = {"2000", "10", "1"};
  run.invocation.environment = {std::string("LD_PRELOAD=") + WRITE_PROBE_LIBRARY,
                                "STUDENT_RANK_TEST_WRITE_LOG=" + log,
                                "ASAN_OPTIONS=verify_asan_link_order=0"};
  run.out = Stream::kTerminal;
  const TerminalOutcome result = run_on_terminal(run);
  ASSERT_EQ(result.status, 0);
  std::istringstream writes(file_text(log));
  std::filesystem::remove(log);
  std::size_t count = 0;
  std::size_t unended = 0;
  for (std::string size, last; writes >> size >> last;) {
    ++count;
    unended += last == "a" ? 0 : 1;
  }
  // 2 x 2000 rows and 4 separator lines.
  EXPECT_GE(count, 4004U) << "fewer writes than lines";
  EXPECT_EQ(unended, 0U) << "writes that do not end a line, of " << count;
}

}  // namespace
