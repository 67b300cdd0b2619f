#!/usr/bin/env bash
# shuffled_progress_tests.sh [--load] RUNS
# Runs the status line's tests (progress_test) of build/release and
# build/sanitize RUNS times each, every run with its tests shuffled by a seed
# of its own, the two trees side by side; with --load, beside a busy loop
# (nice'd shell loops) on every CPU. Prints the machine, the load, the date,
# and per run its tree, seed, seconds and result; the logs of failed runs
# stay in a temporary directory that it names. Exits non-zero if a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
load=false
if [[ ${1:-} == --load ]]; then
  load=true
  shift
fi
runs=${1:?usage: measurements/shuffled_progress_tests.sh [--load] RUNS}
logs=$(mktemp -d "${TMPDIR:-/tmp}/shuffled_progress_tests.XXXXXX")

hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_hogs EXIT
if $load; then
  for _ in $(seq "$(nproc)"); do
    nice -n 19 bash -c 'while :; do :; done' &
    hogs+=($!)
  done
  sleep 5
fi

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); busy loops: $($load && echo "$(nproc), nice 19" || echo none)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
for run in $(seq "$runs"); do
  pids=()
  for tree in release sanitize; do
    seed=$((RANDOM % 99999 + 1))
    (
      start=$(date +%s%N)
      status=0
      "build/$tree/tests/progress_test" --gtest_shuffle --gtest_random_seed="$seed" \
        >"$logs/$tree-$run.log" 2>&1 || status=$?
      seconds=$((($(date +%s%N) - start) / 1000000))
      printf '%-8s run %2d  seed %5d  %6.1f s  %s\n' "$tree" "$run" "$seed" \
        "$(awk "BEGIN { print $seconds / 1000 }")" "$( ((status == 0)) && echo passed || echo "FAILED ($logs/$tree-$run.log)")"
      exit "$status"
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=$((failed + 1))
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$((2 * runs - failed)) of $((2 * runs)) runs passed"
if ((failed == 0)); then
  rm -rf "$logs"
fi
exit $((failed > 0))
