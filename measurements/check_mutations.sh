#!/usr/bin/env bash
# measurements/check_mutations.sh [COMMIT]
# Plants, one at a time, each fault that the tests of scripts/check, of the
# profile target and of the kept failure output must catch, in a fresh clone
# of COMMIT (HEAD by default), and runs the tests that should notice. Prints
# one line per fault: "caught" when a test failed, "MISSED" when all passed.
# Needs the release tree of this checkout built (for the profile tests'
# program); builds what the kept-output fault needs in the clone.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$here" rev-parse --verify "${1:-HEAD}^{commit}") || exit 2
work=$(mktemp -d /tmp/check-mutations.$$.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "faults planted in clones of $commit"

# fault NAME FILE PERL-SUBSTITUTION TEST-COMMAND...: the test command runs in
# the clone, with the fault planted in FILE.
fault() {
  local name=$1 file=$2 change=$3
  shift 3
  local tree=$work/tree
  rm -rf "$tree"
  if ! git clone -q "$here" "$tree" || ! git -C "$tree" checkout -q "$commit" ||
    ! cp "$tree/$file" "$work/before"; then
    echo "NOT PLANTED  $name (no $file in a clone of $commit)"
    return
  fi
  perl -0pi -e "$change" "$tree/$file"
  if cmp -s "$work/before" "$tree/$file"; then
    echo "NOT PLANTED  $name ($file unchanged)"
    return
  fi
  if (cd "$tree" && "$@") >"$work/$name.log" 2>&1; then
    echo "MISSED       $name"
  else
    echo "caught       $name: $(grep -m1 -E '^(FAIL:|ERROR:|\[  FAILED  \] KeptOutput\.)' "$work/$name.log")"
  fi
}

check_tests() { python3 tests/check_test.py --source . "$@"; }
graph_tests() {
  python3 tests/profile_graph_test.py --script scripts/profile-graph --data tests/data \
    --program "$here/build/release/student_rank" --source . "$@"
}
kept_tests() {
  cmake -S . -B build/m -G Ninja -DSTUDENT_RANK_TESTS=ON >/dev/null &&
    cmake --build build/m --target kept_output_test >/dev/null && build/m/tests/kept_output_test
}

fault status-of-a-failed-step-ignored scripts/check 's/status=\$step_status/:/' check_tests
fault check-always-exits-0 scripts/check 's/exit "\$status"\s*$/exit 0\n/' check_tests
fault shuffled-runs-without-the-seed scripts/check 's/ --gtest_random_seed="\$seed"//' check_tests
fault shuffled-runs-with-another-seed scripts/check \
  's/--gtest_random_seed="\$seed"/--gtest_random_seed="\$((seed % 99999 + 1))"/' check_tests
fault seed-0-taken scripts/check 's/\^\[1-9\]\[0-9\]\{0,4\}\$/^[0-9]+\$/' check_tests
fault failed-step-not-named scripts/check \
  's/failed_lines.append\(f"  \{step\}: the step itself/None and failed_lines.append(f"/' check_tests
fault crashed-shuffled-program-not-named scripts/check \
  's/failed_lines.append\(f"  \{step\} shuffled: \{program\}/None and failed_lines.append(f"/' \
  check_tests
fault shuffled-runs-in-the-sources scripts/check \
  's/\(cd "\$\(dirname "\$program"\)" &&\n\s+exec /(/' check_tests
fault fuzz-input-not-named scripts/check 's/if inputs:/if False:/' check_tests
fault status-column-of-7 scripts/check 's/(widths = \[.*\])/$1\nwidths[2] = 7/' check_tests
fault closing-line-without-the-shuffled-runs scripts/check \
  's/counts\[state\] \+= 1\n/counts[state] += where == step\n/' check_tests
fault profile-target-drops-all-routines cmake/profile_target.cmake \
  's/ -DALL_ROUTINES=\$\{STUDENT_RANK_PROFILE_ALL_ROUTINES\}//' \
  graph_tests ProfileTarget.testTheTargetFoldsUnlessConfiguredToDrawEveryRoutine
fault fold-drawn-above-threshold-only scripts/profile-graph \
  's/(drawn = \{i for i in present if graph.routines\[i\].share) >= threshold/$1 > threshold/' \
  graph_tests ProfileGraph
fault fold-leads-above-threshold-only scripts/profile-graph \
  's/(waiting = \[i for i in drawn if graph.routines\[i\].share) >= threshold/$1 > threshold/' \
  graph_tests ProfileGraph
fault run-output-not-kept tests/run_program.cpp 's/\n  keep_output\(invocation, result\);//' \
  kept_tests
fault kept-output-of-an-earlier-test-printed tests/kept_output.cpp \
  's/(OnTestStart\(const testing::TestInfo& \/\*test\*\/\) override \{)\n    have_run_ = false;/$1/' \
  kept_tests
fault kept-output-control-bytes-raw tests/kept_output.cpp 's/visible\(cut\(text\)\)/cut(text)/' \
  kept_tests
fault kept-output-of-every-failure-not-once tests/kept_output.cpp 's/ \|\| latest_.printed//' \
  kept_tests
