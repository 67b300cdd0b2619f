// A failed test leaves in its log the output of the run it judged: the
// probe's tests fail on purpose after runs of the program, and what they
// print is read back.
#include "kept_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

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
  EXPECT_EQ(count(out, "--- the run judged: "), 1U) << out;
  const std::size_t at = out.find(judged);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(out.find("the first failure"), at) << out;
  const std::string usage = "Usage : " + std::string(STUDENT_RANK_BINARY) + kUsage;
  EXPECT_NE(
      out.find("--- its standard output, " + std::to_string(usage.size()) +
               " bytes (control bytes as \\xHH):\n" + usage + "--- its standard error, 0 bytes\n"),
      std::string::npos)
      << out;
}

TEST(KeptOutput, APassOrAFailureWithoutARunOfItsOwnPrintsNoRun) {
  for (const char* name : {"PassesAfterARun", "PassesAfterARun:Probe.FailsBeforeAnyRunOfItsOwn"}) {
    SCOPED_TRACE(name);
    const std::string out = probe(name);
    EXPECT_NE(out.find("[ RUN      ] Probe.PassesAfterARun"), std::string::npos) << out;
    EXPECT_EQ(out.find("--- the run judged"), std::string::npos) << out;
  }
}

TEST(KeptOutput, ALongOutputKeepsBothEnds) {
  const std::string out = probe("FailsAfterALongRun");
  const std::string separator = "----------------------\n";
  const std::size_t at = out.find("--- its standard output, ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::size_t cut = out.find(" bytes left out ...]\n", at);
  ASSERT_NE(cut, std::string::npos) << out.substr(at, 200);
  // The tables' first row and the rank table's last row.
  EXPECT_NE(out.find(":\n" + separator + "Student 0 : (000) Array : ", at), std::string::npos);
  EXPECT_NE(out.find("Student 2999 : (5999) Array : ", cut), std::string::npos);
  EXPECT_LT(out.size() - at, 3 * 4096U);
}

TEST(KeptOutput, ControlBytesShowAsEscapes) {
  const std::string out = probe("FailsAfterARunThatWritesControlBytes");
  EXPECT_NE(out.find("--- its standard error, 16 bytes (control bytes as \\xHH):\n"
                     "drawn\\x1b[K\\x0derased\n"),
            std::string::npos)
      << out;
}

TEST(KeptOutput, ARunOnATerminalShowsWhatTheTerminalGot) {
  const std::string out = probe("FailsAfterARunOnATerminal");
  EXPECT_NE(out.find("--- the run judged: " + std::string(STUDENT_RANK_BINARY) +
                     " 2 3\n--- it ended with status 255 after "),
            std::string::npos)
      << out;
  // The terminal turns the line feed into a carriage return and a line feed.
  const std::size_t at = out.find("--- its terminal, ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(kUsage.substr(0, kUsage.size() - 1) + "\\x0d\n", at), std::string::npos)
      << out;
}

}  // namespace
