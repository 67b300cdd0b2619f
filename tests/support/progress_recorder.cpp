// Records what the status line would read of a real run: the counters, as
// the run's routines store them, every 50 ms of the running clock, and when
// the run ended. The status line's estimate is checked against such traces
// (tests/tools/data/progress_traces) without a terminal.
//
// Usage: progress_recorder S G D TRACE > /dev/null (or a file: D != 0
// prints both tables to standard output, and the trace then covers them).
// TRACE's first line: S G D and the nanoseconds from the start to the end;
// then one line a sample: its time from the start, the stage, the position,
// the rows, and the six stage times from the start (0 for none yet).
#include <sys/time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "status_line/progress_counters.h"
#include "student_rank.h"

ProgressCounters progress_counters{};
std::int64_t progress_stopped_ns = 0;

namespace {

struct Sample {
  std::int64_t now;
  ProgressCounters counters;
};

constexpr std::size_t kMostSamples = 1 << 16;
Sample samples[kMostSamples];
volatile std::sig_atomic_t sample_count = 0;

void take_sample(int /*signal_number*/) {
  if ((progress_counters.changes & 1) != 0 || sample_count >= static_cast<int>(kMostSamples)) {
    return;
  }
  Sample& sample = samples[sample_count];
  sample.now = progress_running_ns();
  sample.counters.stage = progress_counters.stage;
  sample.counters.position = progress_counters.position;
  sample.counters.rows = progress_counters.rows;
  sample.counters.drawing_ns = progress_counters.drawing_ns;
  sample.counters.ranks_ns = progress_counters.ranks_ns;
  sample.counters.first_sort_ns = progress_counters.first_sort_ns;
  sample.counters.sort_ns = progress_counters.sort_ns;
  sample.counters.lookup_ns = progress_counters.lookup_ns;
  sample.counters.printing_ns = progress_counters.printing_ns;
  sample_count = sample_count + 1;
}

long long since(std::int64_t start, std::int64_t at) {
  return at == 0 ? 0 : static_cast<long long>(at - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s S G D TRACE\n", argv[0]);
    return 2;
  }
  const int students = std::atoi(argv[1]);
  const int grades = std::atoi(argv[2]);
  const int printing = std::atoi(argv[3]);
  std::vector<int*> grade_rows(students);
  std::vector<int*> rank_rows(students);
  struct sigaction action {};
  action.sa_handler = take_sample;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const std::int64_t start = progress_running_ns();
  const itimerval timer{{0, 50000}, {0, 50000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  generate_grades(grade_rows.data(), students, grades);
  generate_ranks(rank_rows.data(), students, grades);
  sort_students(rank_rows.data(), grade_rows.data(), students, grades);
  if (printing != 0) {
    progress_stage(ProgressStage::kPrinting, 0);
    print_student_array(grade_rows.data(), students, grades);
    print_student_array(rank_rows.data(), students, grades);
    std::fflush(stdout);
  }
  free_array(grade_rows.data(), students);
  free_array(rank_rows.data(), students);
  const std::int64_t end = progress_running_ns();
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  std::FILE* trace = std::fopen(argv[4], "w");
  if (trace == nullptr) {
    std::perror(argv[4]);
    return 1;
  }
  std::fprintf(trace, "%d %d %d %lld\n", students, grades, printing, since(start, end));
  for (int i = 0; i < sample_count; ++i) {
    const Sample& s = samples[i];
    const ProgressCounters& c = s.counters;
    std::fprintf(trace, "%lld %d %d %d %lld %lld %lld %lld %lld %lld\n", since(start, s.now),
                 c.stage, c.position, c.rows, since(start, c.drawing_ns), since(start, c.ranks_ns),
                 since(start, c.first_sort_ns), since(start, c.sort_ns), since(start, c.lookup_ns),
                 since(start, c.printing_ns));
  }
  return std::fclose(trace) == 0 ? 0 : 1;
}
