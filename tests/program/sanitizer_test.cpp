// The sanitizer build is only worth running if a report fails the process
// that makes it: runs a program with deliberate faults, built with the same
// flags as the suite, and checks that each fault is reported and ends it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "text.h"

namespace {

TEST(Sanitizers, EveryReportEndsTheProcessWithAFailure) {
  struct Case {
    const char* fault;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"heap-buffer-overflow", "ERROR: AddressSanitizer: heap-buffer-overflow"},
      {"heap-use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
      {"memory-leak", "ERROR: LeakSanitizer: detected memory leaks"},
      {"signed-integer-overflow", "runtime error: signed integer overflow"},
      {"shift-exponent", "runtime error: shift exponent 32 is too large"},
  };
  for (const Case& c : cases) {
    Invocation run;
    run.binary = SANITIZER_CANARY;
    run.args = {c.fault, "1"};
    const Outcome result = run_program(run);
    SCOPED_TRACE(c.fault);
    EXPECT_NE(result.status, 0);
    EXPECT_PRED_FORMAT2(holds, result.err, c.report);
    // The report ends the process at once, before anything buffered is written.
    EXPECT_EQ(result.out, "");
  }
}

TEST(Sanitizers, AFaultlessRunOfTheSameProgramSucceeds) {
  Invocation run;
  run.binary = SANITIZER_CANARY;
  run.args = {"none", "1"};
  const Outcome result = run_program(run);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "survived 0\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
