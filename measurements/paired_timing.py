#!/usr/bin/env python3
"""Paired, interleaved wall times of two builds of student_rank.

Usage: measurements/paired_timing.py [--rounds N] [--output FILE] BEFORE AFTER S G D

Each round runs both programs back to back, in an order that alternates from
round to round, with standard output on /dev/null (or written anew into
FILE with --output; put it on a disk, not tmpfs) and a temporary working
directory (for gmon.out). Prints, in microseconds, the median and quartiles
of each program's wall time and of the difference AFTER - BEFORE within a
round, which cancels most of a shared machine's drifting load.
"""

import argparse
import os
import statistics
import tempfile
import time


def run_once(program, arguments, directory, output):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(directory)
            null = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(null, 1)
            os.execv(program, [program] + arguments)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{program} {' '.join(arguments)}: status {status}")
    return (time.perf_counter() - start) * 1e6


def summary(values):
    q1, median, q3 = statistics.quantiles(values, n=4)
    return f"median {median:8.1f}  quartiles {q1:8.1f} .. {q3:8.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=1000)
    parser.add_argument("--output", default=os.devnull)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("arguments", nargs=3)
    options = parser.parse_args()
    before = os.path.abspath(options.before)
    after = os.path.abspath(options.after)
    times = {before: [], after: []}
    with tempfile.TemporaryDirectory() as directory:
        for round_number in range(options.rounds):
            order = (before, after) if round_number % 2 == 0 else (after, before)
            for program in order:
                times[program].append(run_once(program, options.arguments, directory,
                                                os.path.abspath(options.output)))
    differences = [a - b for a, b in zip(times[after], times[before])]
    print(f"{options.rounds} rounds of: {' '.join(options.arguments)} (wall time, us)")
    print(f"before      {summary(times[before])}")
    print(f"after       {summary(times[after])}")
    print(f"after-before {summary(differences)}")


if __name__ == "__main__":
    main()
