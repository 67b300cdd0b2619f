// Tests that fail on purpose after program runs, for kept_output_test: not
// a test of the suite itself, so that its failures fail nothing.
#include <gtest/gtest.h>

#include "run_program.h"
#include "terminal.h"

namespace {

// The report shows the four-argument run alone, and once: keeping it replaced the first run, and
// the first failure marks it as printed.
TEST(Probe, FailsTwiceAfterTwoRuns) {
  run_args({"2", "3"});
  run_args({"2", "3", "1", "extra"});
  ADD_FAILURE() << "the first failure";
  ADD_FAILURE() << "the second failure";
}

TEST(Probe, PassesAfterARun) {
  EXPECT_EQ(run_args({"2", "3"}).status, 255);
}

// The start of a test drops the run kept from the previous one, so no output is reported here.
TEST(Probe, FailsBeforeAnyRunOfItsOwn) {
  ADD_FAILURE() << "a failure with no run";
}

// 3000 rows of ten 6-byte cells pass 180000 bytes, so the report leaves out the middle.
TEST(Probe, FailsAfterALongRun) {
  EXPECT_EQ(run_args({"3000", "10", "1"}).out, "");
}

TEST(Probe, FailsAfterARunThatWritesControlBytes) {
  Invocation run;
  run.binary = "/bin/sh";
  run.args = {"-c", "printf 'drawn\\033[K\\rerased\\n' >&2"};
  EXPECT_EQ(run_program(run).err, "");
}

TEST(Probe, FailsAfterARunOnATerminal) {
  TerminalRun run;
  run.invocation.args = {"2", "3"};
  run.out = Stream::kTerminal;
  EXPECT_EQ(run_on_terminal(run).terminal, "");
}

TEST(Probe, ComparesTablesWhoseSeparatorsDiffer) {
  const std::string printed = "--------------------\nStudent 0 : (000) Array : \n====\n";
  EXPECT_EQ(printed, "----------------------\nStudent 0 : (000) Array : \n=====\n");
  EXPECT_EQ(std::string("--------------------\n"), std::string(22, '-') + "\n");
}

}  // namespace
