#!/usr/bin/env python3
"""Tests of scripts/check, the README's test command, run as it is on a
small project of its own shape: the real scripts/check and scripts/require,
with workflow presets release, sanitize and fuzz that build a GoogleTest
program (release and sanitize) and a libFuzzer target (fuzz), and a lint
that passes unless told to fail. A fault is planted in one place at a time,
through the environment variable PLANT that the small project reads when it
is configured (and its lint when it runs):

    <tree>-test   a GoogleTest case of <tree> fails
    <tree>-build  <tree> does not compile
    shuffled      a case fails only in the shuffled runs
    <tree>-shuffled-crash  a case ends the shuffled run of <tree> (abort)
    fuzz          the fuzz target aborts on an input of its seed corpus
    lint          the lint fails
    times         the lint (for a second) and each configure write down
                  when they run, in build/times.txt
    slow          a case of each GoogleTest tree waits until build/go
                  exists (at most a minute)
    bare-skip     a case skips itself without a reason
    programs      each GoogleTest tree has four programs, whose runs
                  write down when they start and end, in build/times.txt

tests/tools/check_test.py --source <the project's tree> [--generator <CMake generator>]
    [--fuzz-compiler <clang++>] [unittest arguments]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

OPTIONS = None

CMAKE_LISTS = r"""cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
set(plant "$ENV{PLANT}")
if(plant STREQUAL "times")
  execute_process(COMMAND date +%s%N OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(APPEND ${CMAKE_SOURCE_DIR}/build/times.txt "configure-${TREE} ${now}\n")
endif()
enable_testing()
if(TREE STREQUAL "fuzz")
  add_executable(planted_fuzzer fuzzer.cpp)
  target_compile_options(planted_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(planted_fuzzer PRIVATE -fsanitize=fuzzer)
  if(plant STREQUAL "fuzz")
    target_compile_definitions(planted_fuzzer PRIVATE PLANTED)
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/crashes ${CMAKE_BINARY_DIR}/corpus)
  add_test(NAME Fuzz.planted
           COMMAND planted_fuzzer -runs=2000 -artifact_prefix=${CMAKE_BINARY_DIR}/crashes/planted-
                   ${CMAKE_BINARY_DIR}/corpus ${CMAKE_SOURCE_DIR}/corpus)
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(planted_test planted_test.cpp)
  target_link_libraries(planted_test PRIVATE GTest::gtest_main)
  if(plant STREQUAL "${TREE}-test")
    target_compile_definitions(planted_test PRIVATE PLANTED_FAILURE)
  elseif(plant STREQUAL "${TREE}-build")
    target_compile_definitions(planted_test PRIVATE PLANTED_BUILD_ERROR)
  elseif(plant STREQUAL "shuffled")
    target_compile_definitions(planted_test PRIVATE PLANTED_SHUFFLED)
  elseif(plant STREQUAL "${TREE}-shuffled-crash")
    target_compile_definitions(planted_test PRIVATE PLANTED_SHUFFLED_CRASH)
  elseif(plant STREQUAL "slow")
    target_compile_definitions(planted_test PRIVATE PLANTED_WAIT="${CMAKE_SOURCE_DIR}/build/go")
  elseif(plant STREQUAL "bare-skip")
    target_compile_definitions(planted_test PRIVATE PLANTED_BARE_SKIP)
  endif()
  gtest_discover_tests(planted_test WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set(programs "$<TARGET_FILE:planted_test>\n")
  if(plant STREQUAL "programs")
    # Programs of the shuffled runs only, each a script that notes its
    # start and end, and runs a while in between.
    foreach(n 1 2 3 4)
      set(program ${CMAKE_BINARY_DIR}/timed_${n})
      file(WRITE ${program} "#!/bin/sh\n"
           "echo \"start ${TREE} \$(date +%s%N)\" >>${CMAKE_SOURCE_DIR}/build/times.txt\n"
           "sleep 1\n"
           "echo \"end ${TREE} \$(date +%s%N)\" >>${CMAKE_SOURCE_DIR}/build/times.txt\n"
           "exec ${CMAKE_BINARY_DIR}/planted_test \"\$@\"\n")
      file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
      string(APPEND programs "${program}\n")
    endforeach()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tests/gtest_programs.txt CONTENT "${programs}")
endif()
"""

TEST_PROGRAM = r"""#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>

// Leaves a file where it runs, which must be the program's own directory.
TEST(Planted, Passes) { EXPECT_TRUE(std::ofstream("left-by-planted_test") << "x\n"); }

TEST(Planted, SkipsItself) {
#ifdef PLANTED_BARE_SKIP
  GTEST_SKIP();
#endif
  GTEST_SKIP() << "a planted skip";
}

#ifdef PLANTED_WAIT
#include <chrono>
#include <filesystem>
#include <thread>

TEST(Planted, WaitsWhereItIsPlanted) {
  for (int waited = 0; !std::filesystem::exists(PLANTED_WAIT); ++waited) {
    ASSERT_LT(waited, 600) << "nothing made " << PLANTED_WAIT << " within a minute";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
#endif

TEST(Planted, FailsWhereItIsPlanted) {
#ifdef PLANTED_FAILURE
  ADD_FAILURE() << "a planted failure";
#endif
#ifdef PLANTED_BUILD_ERROR
#error a planted build error
#endif
}

TEST(Planted, FailsWhenShuffledWhereItIsPlanted) {
#ifdef PLANTED_SHUFFLED
  EXPECT_FALSE(testing::GTEST_FLAG(shuffle)) << "a planted failure of the shuffled runs";
#endif
#ifdef PLANTED_SHUFFLED_CRASH
  if (testing::GTEST_FLAG(shuffle)) std::abort();
#endif
}
"""

FUZZER = r"""#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef PLANTED
  if (size > 0 && data[0] == '!') std::abort();
#endif
  (void)data;
  (void)size;
  return 0;
}
"""

LINT = """#!/usr/bin/env bash
echo "lint of the planted project"
if [[ ${PLANT:-} == times ]]; then
  echo "lint-start $(date +%s%N)" >>build/times.txt
  sleep 1
  echo "lint-end $(date +%s%N)" >>build/times.txt
fi
[[ ${PLANT:-} != lint ]]
"""


def preset(name, variables, verbose=False):
    output = {"outputOnFailure": True, "outputJUnitFile": "junit.xml"}
    if verbose:
        output["verbosity"] = "verbose"
    return name, variables, output


def presets_json():
    presets = [preset("release", {"TREE": "release", "CMAKE_BUILD_TYPE": "Release"}),
               preset("sanitize", {"TREE": "sanitize", "CMAKE_BUILD_TYPE": "Debug"}),
               preset("fuzz", {"TREE": "fuzz", "CMAKE_CXX_COMPILER": OPTIONS.fuzz_compiler},
                      verbose=True)]
    document = {"version": 6, "configurePresets": [], "buildPresets": [], "testPresets": [],
                "workflowPresets": []}
    for name, variables, output in presets:
        document["configurePresets"].append({"name": name, "generator": OPTIONS.generator,
                                             "binaryDir": "${sourceDir}/build/" + name,
                                             "cacheVariables": variables})
        document["buildPresets"].append({"name": name, "configurePreset": name})
        document["testPresets"].append({"name": name, "configurePreset": name,
                                        "output": output,
                                        "execution": {"noTestsAction": "error"}})
        document["workflowPresets"].append({"name": name, "steps": [
            {"type": "configure", "name": name}, {"type": "build", "name": name},
            {"type": "test", "name": name}]})
    return json.dumps(document, indent=2)


class Report:
    """What the check printed: its table, the failed and skipped lists and
    the closing line."""

    def __init__(self, text):
        self.text = text
        lines = text.splitlines()
        self.seed = int(re.search(r"tests shuffled with seed (\d+)", lines[0]).group(1))
        start = next(n for n, line in enumerate(lines) if line.startswith("step "))
        self.header = lines[start]
        self.rows = {}
        # A step's row, each followed by its notes (indented), up to the lists.
        for line in lines[start + 1:]:
            if re.match(r"^[a-z]+ +\d+s  ", line):
                self.rows[line.split()[0]] = line
            elif not line.startswith(" "):
                break
        self.failed = self.listed(lines, "failed:")
        self.skipped = self.listed(lines, "skipped:")
        self.last = lines[-1]

    @staticmethod
    def listed(lines, title):
        if title not in lines:
            return []
        rest = lines[lines.index(title) + 1:]
        return [line.strip() for line in rest[:next(
            (n for n, line in enumerate(rest) if not line.startswith("  ")), len(rest))]]

    def status(self, step):
        return re.search(r"\s(ok|FAILED \d+)\s", self.rows[step]).group(1)


class CheckScript(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix=f"check-test-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.makedirs(os.path.join(self.tree, "scripts"))
        for script in ("check", "require"):
            shutil.copy2(os.path.join(OPTIONS.source, "scripts", script),
                         os.path.join(self.tree, "scripts", script))
        files = {"CMakeLists.txt": CMAKE_LISTS, "CMakePresets.json": presets_json(),
                 "planted_test.cpp": TEST_PROGRAM, "fuzzer.cpp": FUZZER, "corpus/seed": "!",
                 "scripts/lint": LINT}
        for name, text in files.items():
            path = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="ascii") as out:
                out.write(text)
        os.chmod(os.path.join(self.tree, "scripts", "lint"), 0o755)

    def check(self, plant="", **settings):
        """Runs the check in the small project: its status and what it printed."""
        # Nothing of the settings that the check or GoogleTest read comes from
        # the run of the suite itself.
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("STUDENT_RANK_", "GTEST_"))}
        environment["PLANT"] = plant
        environment.update(settings)
        done = subprocess.run([os.path.join(self.tree, "scripts", "check")], cwd="/",
                              env=environment, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def shuffled_seeds(self, tree):
        """The seed that each shuffled program of build/<tree> says it took."""
        logs = os.path.join(self.tree, "build", "check")
        seeds = []
        for name in sorted(os.listdir(logs)):
            if name.startswith(f"{tree}-shuffled-") and name.endswith(".log"):
                with open(os.path.join(logs, name), encoding="utf-8") as log:
                    found = re.search(r"Randomizing tests' orders with a seed of (\d+)", log.read())
                seeds.append(int(found.group(1)) if found else None)
        return seeds

    def assert_columns_kept(self, report):
        """Every row's cells under the header's: the left-aligned ones start
        where their titles start, the numbers end where theirs end."""
        header = report.header
        for step, row in report.rows.items():
            with self.subTest(row=step):
                for title in ("status", "log"):
                    at = header.index(title)
                    self.assertEqual(row[at - 2:at], "  ", row)
                    self.assertNotEqual(row[at], " ", row)
                for title in ("time", "passed", "failed", "skipped"):
                    end = header.index(title) + len(title)
                    self.assertNotEqual(row[end - 1], " ", row)
                    self.assertEqual(row[end:end + 2], "  ", row)

    def testPassesASoundTreeShuffledWithTheSeedItPrints(self):
        status, text = self.check(STUDENT_RANK_SHUFFLE_SEED="4242")
        self.assertEqual(status, 0, text)
        report = Report(text)
        self.assertEqual(report.seed, 4242)
        for tree in ("release", "sanitize"):
            self.assertEqual(self.shuffled_seeds(tree), [4242], tree)
        # The shuffled runs, like ctest's, in the program's directory.
        os.remove(os.path.join(self.tree, "build", "release", "left-by-planted_test"))
        os.remove(os.path.join(self.tree, "build", "sanitize", "left-by-planted_test"))
        self.assertEqual(sorted(os.listdir(self.tree)), sorted(
            ["CMakeLists.txt", "CMakePresets.json", "planted_test.cpp", "fuzzer.cpp", "corpus",
             "scripts", "build"]))
        self.assertEqual(list(report.rows), ["lint", "release", "sanitize", "fuzz"])
        self.assertEqual({s: report.status(s) for s in report.rows},
                         dict.fromkeys(report.rows, "ok"))
        self.assert_columns_kept(report)
        self.assertEqual(report.failed, [])
        # Each GoogleTest tree runs its 4 cases twice (ctest, then shuffled),
        # one skipped each time; the fuzz tree has one test, and lint counts
        # as one.
        self.assertEqual(report.last, "check: 14 passed, 0 failed, 4 skipped")
        self.assertIn("release: Planted.SkipsItself: a planted skip", report.skipped)

        # Without a seed given, the one that the check prints and no other.
        status, text = self.check()
        self.assertEqual(status, 0, text)
        report = Report(text)
        for tree in ("release", "sanitize"):
            self.assertEqual(self.shuffled_seeds(tree), [report.seed], tree)

    def testRefusesASeedThatWouldNotBeTheOneUsed(self):
        # GoogleTest draws a seed of its own from the clock for 0, and takes
        # none above 99999.
        for seed in ("0", "100000", "12x", "-5", " "):
            with self.subTest(seed=seed):
                status, text = self.check(STUDENT_RANK_SHUFFLE_SEED=seed)
                self.assertEqual(status, 2, text)
                self.assertIn("STUDENT_RANK_SHUFFLE_SEED", text)
                self.assertFalse(os.path.exists(os.path.join(self.tree, "build", "release")))

    def testRunsTheStepsItIsGiven(self):
        status, text = self.check(plant="sanitize-test", STUDENT_RANK_CHECK_STEPS="lint release")
        self.assertEqual(status, 0, text)
        report = Report(text)
        self.assertEqual(list(report.rows), ["lint", "release"])
        self.assertEqual(report.last, "check: 7 passed, 0 failed, 2 skipped")
        for steps in ("release tidy", " "):
            with self.subTest(steps=steps):
                status, text = self.check(STUDENT_RANK_CHECK_STEPS=steps)
                self.assertEqual(status, 2, text)
                self.assertIn("STUDENT_RANK_CHECK_STEPS", text)

    def testRunsTheStepsOneAfterAnotherUnderABound(self):
        bound = {"CMAKE_BUILD_PARALLEL_LEVEL": "2", "CTEST_PARALLEL_LEVEL": "1"}
        status, text = self.check(plant="times", **bound)
        self.assertEqual(status, 0, text)
        self.assertIn("one after another (builds of 2 jobs, 1 tests at once)", text)
        with open(os.path.join(self.tree, "build", "times.txt"), encoding="ascii") as times:
            when = dict(line.split() for line in times)
        # The lint, first of the steps, is over before any tree is configured.
        self.assertEqual(sorted(when), ["configure-fuzz", "configure-release",
                                        "configure-sanitize", "lint-end", "lint-start"])
        for tree in ("release", "sanitize", "fuzz"):
            self.assertGreater(int(when["configure-" + tree]), int(when["lint-end"]), when)
        for level in bound:
            for value in ("0", "two", "-1"):
                with self.subTest(level=level, value=value):
                    status, text = self.check(**{level: value})
                    self.assertEqual(status, 2, text)
                    self.assertIn(f"{level} is '{value}'", text)

    def testWithOnlyTheTestLevelStartsTheStepsInTurnAndThatManyProgramsAtOnce(self):
        status, text = self.check(plant="programs", CTEST_PARALLEL_LEVEL="2")
        self.assertEqual(status, 0, text)
        events = re.findall(r"^-- \d+ s: (\w+) (started|ended)", text, re.MULTILINE)
        self.assertEqual(events, [(step, event) for step in ("lint", "release", "sanitize", "fuzz")
                                  for event in ("started", "ended")], text)
        with open(os.path.join(self.tree, "build", "times.txt"), encoding="ascii") as times:
            marks = sorted((int(when), event, tree) for event, tree, when in map(str.split, times))
        for tree in ("release", "sanitize"):
            running, most = 0, 0
            for _, event, where in marks:
                if where == tree:
                    running += 1 if event == "start" else -1
                    most = max(most, running)
            self.assertEqual(running, 0, marks)
            self.assertLessEqual(most, 2, f"{tree}: {most} programs at once ({marks})")

    def testSpeaksWhileAStepRunsAndSaysHowEachEnded(self):
        # A case of the release tree waits for a file that the test makes
        # only once the check has said twice how far the tree is.
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("STUDENT_RANK_", "GTEST_"))}
        environment.update(PLANT="slow", STUDENT_RANK_CHECK_TICK="1",
                           STUDENT_RANK_CHECK_STEPS="lint release")
        with subprocess.Popen([os.path.join(self.tree, "scripts", "check")], cwd="/",
                              env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True) as check:
            lines, progress = [], 0
            for line in check.stdout:
                lines.append(line.rstrip("\n"))
                if re.fullmatch(r"-- \d+ s: release \d+ passed, \d+ failed, \d+ skipped",
                                lines[-1]):
                    progress += 1
                    if progress == 2:
                        with open(os.path.join(self.tree, "build", "go"), "w", encoding="ascii"):
                            pass
            status = check.wait()
        text = "\n".join(lines)
        self.assertEqual(status, 0, text)
        self.assertGreaterEqual(progress, 2, text)
        self.assertIn("-- 0 s: lint started", lines)
        self.assertRegex(text, r"\n-- \d+ s: lint ended: ok\n")
        self.assertRegex(text, r"\n-- \d+ s: release ended: ok, 8 passed, 0 failed, 2 skipped\n")
        self.assertEqual(Report(text).last, "check: 9 passed, 0 failed, 2 skipped")
        status, text = self.check(STUDENT_RANK_CHECK_TICK="0")
        self.assertEqual(status, 2, text)
        self.assertIn("STUDENT_RANK_CHECK_TICK is '0'", text)

    def testFailsASkipThatGivesNoReason(self):
        status, text = self.check(plant="bare-skip", STUDENT_RANK_CHECK_STEPS="release")
        self.assertEqual(status, 1, text)
        report = Report(text)
        self.assertEqual(report.failed, [
            "release: Planted.SkipsItself: skipped without a reason (log build/check/release.log)",
            "release shuffled: Planted.SkipsItself: skipped without a reason (log "
            "build/check/release-shuffled-planted_test.log)"])
        self.assertEqual(report.skipped, [])
        self.assertEqual(report.last, "check: 6 passed, 2 failed, 0 skipped")

    def testFailsAndNamesTheFailureOfAnyOneStep(self):
        cases = [
            ("lint", ["lint"], [r"lint: scripts/lint \(status 1\), see build/check/lint\.log"]),
            ("release-test", ["release"],
             [r"release: Planted\.FailsWhereItIsPlanted \(log build/check/release\.log\)"]),
            ("sanitize-test", ["sanitize"],
             [r"sanitize: Planted\.FailsWhereItIsPlanted \(log build/check/sanitize\.log\)"]),
            ("sanitize-build", ["sanitize"],
             [r"sanitize: the step itself \(status \d+\), see build/check/sanitize\.log"]),
            ("shuffled", ["release", "sanitize"],
             [rf"{tree} shuffled: Planted\.FailsWhenShuffledWhereItIsPlanted \(log "
              rf"build/check/{tree}-shuffled-planted_test\.log\)" for tree in ("release", "sanitize")]),
            ("release-shuffled-crash", ["release"],
             [r"release shuffled: planted_test ended without its results \(log "
              r"build/check/release-shuffled-planted_test\.log\)"]),
            ("fuzz", ["fuzz"],
             [r"fuzz: Fuzz\.planted: input build/fuzz/crashes/planted-crash-[0-9a-f]{40} "
              r"\(log build/check/fuzz\.log\)"]),
        ]
        for plant, failing, named in cases:
            with self.subTest(plant=plant):
                status, text = self.check(plant=plant)
                self.assertNotEqual(status, 0, text)
                report = Report(text)
                self.assertEqual({s: report.status(s) != "ok" for s in report.rows},
                                 {s: s in failing for s in report.rows}, text)
                self.assert_columns_kept(report)
                self.assertEqual(len(report.failed), len(named), text)
                for pattern, line in zip(named, report.failed):
                    self.assertRegex(line, "^" + pattern + "$")
                counts = re.fullmatch(r"check: (\d+) passed, (\d+) failed, (\d+) skipped",
                                      report.last)
                self.assertIsNotNone(counts, report.last)
                self.assertEqual(int(counts.group(2)), len(named))
                if plant == "fuzz":
                    # The input named is the one that the target failed on.
                    path = re.search(r"input (\S+)", report.failed[0]).group(1)
                    with open(os.path.join(self.tree, path), encoding="ascii") as crash:
                        self.assertEqual(crash.read(), "!")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--generator", default="Ninja")
    parser.add_argument("--fuzz-compiler", default="clang++-14")
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.source = os.path.abspath(OPTIONS.source)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
