// A failed test leaves in its log the output of the run it judged, and the
// lengths of the lines of one repeated character that a comparison found
// different: the probe's tests fail on purpose, and what they print is read
// back.
#include "kept_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracles.h"
#include "run_program.h"
#include "text.h"

namespace {

// What the probe printed for its test `name` alone, in a run of that test.
std::string probe(const std::string& name) {
  Invocation run;
  run.binary = KEPT_OUTPUT_PROBE;
  run.args = {"--gtest_filter=Probe." + name};
  return run_program(run).out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

const std::string kUsage =
    " <number of student> <number of grade per student> <debug mode : 0|1>\n";

TEST(KeptOutput, AFailurePrintsTheLatestRunOnceAfterItsMessage) {
  const std::string out = probe("FailsTwiceAfterTwoRuns");
  const std::string judged = std::string("--- the run judged: ") + STUDENT_RANK_BINARY +
                             " 2 3 1 extra\n--- it ended with status 255 after ";
  EXPECT_EQ(count(out, "--- the run judged: "), 1U) << "the probe's output:\n" << out;
  ASSERT_PRED_FORMAT2(holds, out, judged);
  ASSERT_PRED_FORMAT2(holds, out, "the first failure");
  EXPECT_LT(out.find("the first failure"), out.find(judged))
      << "the failure's message should come before the run; the probe's output:\n"
      << out;
  const std::string usage = "Usage : " + std::string(STUDENT_RANK_BINARY) + kUsage;
  EXPECT_PRED_FORMAT2(holds, out,
                      "--- its standard output, " + std::to_string(usage.size()) +
                          " bytes (control bytes as \\xHH):\n" + usage +
                          "--- its standard error, 0 bytes\n");
}

TEST(KeptOutput, APassOrAFailureWithoutARunOfItsOwnPrintsNoRun) {
  for (const char* name : {"PassesAfterARun", "PassesAfterARun:Probe.FailsBeforeAnyRunOfItsOwn"}) {
    SCOPED_TRACE(name);
    const std::string out = probe(name);
    EXPECT_PRED_FORMAT2(holds, out, "[ RUN      ] Probe.PassesAfterARun");
    EXPECT_EQ(out.find("--- the run judged"), std::string::npos)
        << "no run should be printed; the probe's output:\n"
        << out;
  }
}

TEST(KeptOutput, ALongOutputKeepsBothEnds) {
  const std::string out = probe("FailsAfterALongRun");
  ASSERT_PRED_FORMAT2(holds, out, "--- its standard output, ");
  const std::string kept = out.substr(out.find("--- its standard output, "));
  ASSERT_PRED_FORMAT2(holds, kept, " bytes left out ...]\n");
  const std::size_t cut = kept.find(" bytes left out ...]\n");
  // The tables' first row before the cut and the rank table's last row after it.
  EXPECT_PRED_FORMAT2(holds, kept.substr(0, cut),
                      ":\n" + kSeparatorLine + printf_label(0) + printf_row_start(0));
  EXPECT_PRED_FORMAT2(holds, kept.substr(cut), printf_label(2999) + printf_row_start(5999));
  EXPECT_LT(kept.size(), 3 * 4096U) << "the run's output should be cut to both ends";
}

TEST(KeptOutput, ControlBytesShowAsEscapes) {
  const std::string out = probe("FailsAfterARunThatWritesControlBytes");
  EXPECT_PRED_FORMAT2(holds, out,
                      "--- its standard error, 16 bytes (control bytes as \\xHH):\n"
                      "drawn\\x1b[K\\x0derased\n");
}

TEST(KeptOutput, ARunOnATerminalShowsWhatTheTerminalGot) {
  const std::string out = probe("FailsAfterARunOnATerminal");
  EXPECT_PRED_FORMAT2(holds, out,
                      "--- the run judged: " + std::string(STUDENT_RANK_BINARY) +
                          " 2 3\n--- it ended with status 255 after ");
  // The terminal turns the line feed into a carriage return and a line feed.
  ASSERT_PRED_FORMAT2(holds, out, "--- its terminal, ");
  EXPECT_PRED_FORMAT2(holds, out.substr(out.find("--- its terminal, ")),
                      kUsage.substr(0, kUsage.size() - 1) + "\\x0d\n");
}

// Lines of hyphens differ only in their lengths, which a listing of both
// leaves to be counted.
TEST(FailedComparison, NamesTheLengthsOfLinesOfOneRepeatedCharacter) {
  const std::string out = probe("ComparesTablesWhoseSeparatorsDiffer");
  EXPECT_PRED_FORMAT2(holds, out,
                      "--- lines of one repeated character that differ:\n"
                      "  line 1: 20 of '-' in printed, 22 of '-' in the literal\n"
                      "  line 3: 4 of '=' in printed, 5 of '=' in the literal\n");
  EXPECT_PRED_FORMAT2(holds, out,
                      "  line 1: 20 of '-' in std::string(\"--------------------\\n\"), 22 of "
                      "'-' in std::string(22, '-') + \"\\n\"\n");
  EXPECT_EQ(count(out, "lines of one repeated character"), 2U) << out;
}

}  // namespace
