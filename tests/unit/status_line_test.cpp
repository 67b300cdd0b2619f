// The status line's pure parts: the line's forms for each width, and the
// estimate's figures against runs recorded by tests/support/progress_recorder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "status_line/estimate.h"
#include "status_line/line.h"

namespace {

std::string line_text(const LineFigures& figures, int room, bool dumb = false) {
  char line[kLineBytes];
  return std::string(line, write_line(line, figures, room, dumb));
}

TEST(StatusLine, NarrowerRoomDropsWordsBeforeFigures) {
  LineFigures ranking;
  ranking.stage = ProgressStage::kLookingUp;
  ranking.position = 2;
  ranking.grades = 10;
  ranking.percent = 94;
  ranking.elapsed = 61;
  ranking.left = 2;
  LineFigures first = ranking;  // no time left told yet
  first.stage = ProgressStage::kDrawing;
  first.percent = 0;
  first.elapsed = 0;
  first.left = -1;
  LineFigures long_run = ranking;
  long_run.left = 3605;
  LineFigures ten_minutes = ranking;
  ten_minutes.left = 754;
  LineFigures first_busy = first;
  first_busy.percent = 99;
  first_busy.elapsed = 5;
  struct Case {
    const char* name;
    const LineFigures& figures;
    int room;
    std::string want;  // the text between ESC [ J and the carriage return
  };
  const std::vector<Case> cases = {
      {"80", ranking, 79, "ranking grade position 3 of 10  94%  1:01 elapsed, about 0:02 left"},
      {"short stage", ranking, 50, "ranking 3/10  94%  1:01 elapsed, 0:02 left"},
      {"no stage", ranking, 40, "94%  1:01 elapsed, 0:02 left"},
      {"20 columns: a word for the time left", ranking, 19, "94%  0:02 left"},
      {"15 columns", ranking, 14, "94%  0:02 left"},
      {"14 columns: one space before it", ranking, 13, "94% 0:02 left"},
      {"13 columns: the time left bare", ranking, 12, "94%  0:02"},
      {"10 columns", ranking, 9, "94%  0:02"},
      {"9 columns: nothing fits", ranking, 8, ""},
      {"ten minutes left need 15 columns", ten_minutes, 14, "94% 12:34 left"},
      {"ten minutes left at 14 columns", ten_minutes, 13, "94%  12:34"},
      {"nothing told yet", first, 79, "drawing the grades  0%  0:00 elapsed"},
      {"nothing told yet, 17 columns", first, 16, "0%  0:00 elapsed"},
      {"nothing told yet, 16 columns: \"in\"", first, 15, "0% in 0:00"},
      {"nothing told yet, 14 columns", first_busy, 13, "99% in 0:05"},
      {"nothing told yet, 12 columns", first_busy, 11, "99% in 0:05"},
      // The elapsed time is never the figure that stands bare.
      {"nothing told yet, 11 columns", first_busy, 10, ""},
      {"an hour on", long_run, 79,
       "ranking grade position 3 of 10  94%  1:01 elapsed, about 1:00:05 left"},
      {"no room at all", ranking, -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = line_text(c.figures, c.room);
    if (c.want.empty()) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_EQ(line, "\r\033[J" + c.want + "\r");
    EXPECT_LE(static_cast<int>(c.want.size()), c.room);
  }
}

TEST(StatusLine, DumbTerminalIsPaddedAndErasedWithSpaces) {
  LineFigures printing;
  printing.stage = ProgressStage::kPrinting;
  printing.printing_ranks = true;
  printing.percent = 50;
  printing.elapsed = 3;
  printing.left = 3;
  EXPECT_EQ(line_text(printing, 40, true),
            "\rprinting  50%  0:03 elapsed, 0:03 left" + std::string(2, ' '));
  EXPECT_EQ(line_text(printing, 60, true),
            "\rprinting the ranks  50%  0:03 elapsed, about 0:03 left" + std::string(6, ' '));
  char erase[kLineBytes];
  EXPECT_EQ(std::string(erase, write_erase(erase, 5, true)), "\r     \r");
  EXPECT_EQ(std::string(erase, write_erase(erase, 5, false)), "\r\033[J");
}

// The time left told rises only past the margin that the estimate states
// (a tenth and a second more than the one told), and falls at once.
TEST(StatusLine, TimeLeftToldRisesOnlyPastItsMargin) {
  // Grade position 5 of 10 just done, each taking `column` seconds, and
  // nothing after the ranking: four grade positions left.
  const RunModel run = model_run(1000, 10, true, true, 0);
  struct Case {
    double told;  // the time left told before
    double now_estimate;
    double want;
  };
  for (const Case& c : {Case{10, 9, 9}, Case{10, 10.5, 10}, Case{10, 11.9, 10},
                        Case{10, 12.1, 12.1}, Case{100, 110.9, 100}, Case{100, 111.1, 111.1}}) {
    SCOPED_TRACE(std::to_string(c.told) + " s told, then " + std::to_string(c.now_estimate));
    const auto column = static_cast<std::int64_t>(c.now_estimate / 4 * 1e9);
    Snapshot seen;
    seen.stage = ProgressStage::kLookingUp;
    seen.position = 5;
    seen.rows = 1000;
    seen.sort_ns = 5 * column;
    seen.lookup_ns = 5 * column;
    Estimator memory;
    memory.shown_left = c.told;
    const Figures figures = estimate(run, seen, 6 * column, memory);
    ASSERT_NEAR(figures.raw_left, c.now_estimate, 1e-6);
    EXPECT_NEAR(figures.left, c.want, 1e-6);
  }
}

// A run recorded by progress_recorder: its counts, when it ended, and the
// counters every 50 ms, times from its start.
struct Trace {
  std::string name;
  int students = 0;
  int grades = 0;
  bool printing = false;
  std::int64_t end_ns = 0;
  std::vector<std::pair<std::int64_t, Snapshot>> samples;
};

Trace read_trace(const std::string& name) {
  Trace trace;
  trace.name = name;
  std::ifstream file(std::string(PROGRESS_TRACES) + "/" + name + ".txt");
  int printing = 0;
  file >> trace.students >> trace.grades >> printing >> trace.end_ns;
  trace.printing = printing != 0;
  std::int64_t now = 0;
  int stage = 0;
  Snapshot seen;
  while (file >> now >> stage >> seen.position >> seen.rows >> seen.drawing_ns >> seen.ranks_ns >>
         seen.first_sort_ns >> seen.sort_ns >> seen.lookup_ns >> seen.printing_ns) {
    seen.stage = static_cast<ProgressStage>(stage);
    trace.samples.emplace_back(now, seen);
  }
  return trace;
}

struct TraceCase {
  const char* name;
  // The line stops at the tables: what it covers ends where the printing
  // begins.
  bool stops_at_tables;
};
const std::vector<TraceCase> kTraces = {
    {"2000000x10", false},          {"2000000x100", false},        {"20000000x10", false},
    {"5000000x40", false},          {"2000000x10-printed", false}, {"2000000x10-printed", true},
    {"10000000x10-printed", false}, {"10000000x10-printed", true},
};

// Where the part of the run that the line covers ends.
std::int64_t covered_end(const Trace& trace, bool stops_at_tables) {
  if (!stops_at_tables) {
    return trace.end_ns;
  }
  for (const auto& [now, seen] : trace.samples) {
    if (seen.stage == ProgressStage::kPrinting) {
      return seen.printing_ns;
    }
  }
  return trace.end_ns;
}

// The percentage is the work done: it never goes back, it follows the
// run's own share of its time within the model's error, and the same
// counters give the same percentage however much later they are read (a
// stop, a busy machine).
TEST(StatusLine, PercentageIsTheShareOfTheWorkDone) {
  for (const TraceCase& c : kTraces) {
    const Trace trace = read_trace(c.name);
    SCOPED_TRACE(trace.name + (c.stops_at_tables ? ", stops at the tables" : ""));
    ASSERT_GT(trace.samples.size(), 10U) << "no trace";
    const std::int64_t end = covered_end(trace, c.stops_at_tables);
    const RunModel run =
        model_run(trace.students, trace.grades, trace.printing, c.stops_at_tables, 0);
    Estimator memory;
    int previous = 0;
    int last = 0;
    for (const auto& [now, seen] : trace.samples) {
      if (now > end) {
        break;
      }
      const int percent = estimate(run, seen, now, memory).percent;
      EXPECT_GE(percent, previous) << "at " << static_cast<double>(now) * 1e-9 << " s";
      previous = percent;
      Estimator later_memory = memory;
      EXPECT_EQ(estimate(run, seen, now + 3000000000LL, later_memory).percent, percent);
      const double share_of_time = 100.0 * static_cast<double>(now) / static_cast<double>(end);
      EXPECT_NEAR(percent, share_of_time, 20) << "at " << static_cast<double>(now) * 1e-9 << " s";
      last = percent;
    }
    // What the line covers is all but done at its last sample.
    EXPECT_GE(last, 90);
  }
}

// The time left, as the line tells it, from a quarter of the covered run
// on: within 25 % of what the run really had left, while that is 2 s or
// more (a whole second shown is then at most half of it).
TEST(StatusLine, TimeLeftFollowsRecordedRuns) {
  for (const TraceCase& c : kTraces) {
    const Trace trace = read_trace(c.name);
    SCOPED_TRACE(trace.name + (c.stops_at_tables ? ", stops at the tables" : ""));
    ASSERT_GT(trace.samples.size(), 10U) << "no trace";
    const std::int64_t end = covered_end(trace, c.stops_at_tables);
    const RunModel run =
        model_run(trace.students, trace.grades, trace.printing, c.stops_at_tables, 0);
    Estimator memory;
    double error_at[3] = {NAN, NAN, NAN};
    double worst = 0;
    for (const auto& [now, seen] : trace.samples) {
      if (now > end) {
        break;
      }
      const Figures figures = estimate(run, seen, now, memory);
      const double really = static_cast<double>(end - now) * 1e-9;
      const double share = static_cast<double>(now) / static_cast<double>(end);
      if (share < 0.25 || figures.left < 0) {
        continue;
      }
      // The line shows whole seconds, rounded up.
      const double shown = std::ceil(figures.left);
      const double nearest = std::min(std::max(really, shown - 1), shown);
      const double error = (nearest - really) / really;
      for (int quarter = 0; quarter < 3; ++quarter) {
        if (std::isnan(error_at[quarter]) && share >= 0.25 * (quarter + 1)) {
          error_at[quarter] = error;
        }
      }
      if (really >= 2) {
        worst = std::abs(error) > std::abs(worst) ? error : worst;
        EXPECT_LE(std::abs(error), 0.25) << "at " << static_cast<double>(now) * 1e-9
                                         << " s: " << shown << " s told, " << really << " s left";
      }
    }
    std::printf("%-20s %s error of the time left at 25/50/75 %%: %+.1f %+.1f %+.1f, worst %+.1f\n",
                trace.name.c_str(), c.stops_at_tables ? "to the tables" : "to the end  ",
                100 * error_at[0], 100 * error_at[1], 100 * error_at[2], 100 * worst);
  }
}

}  // namespace
