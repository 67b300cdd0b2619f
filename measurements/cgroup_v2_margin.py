#!/usr/bin/env python3
"""The largest student count that a build of student_rank accepts, or runs to
completion, in a cgroup v2 memory group of a given limit, on Debian's kernel
in a guest of scripts/cgroup-v2-guest (the v2 side of cgroup_margin.py).

Usage: measurements/cgroup_v2_margin.py --limit MIB [--output null|tmpfs]
           [--mode accept|complete] [--grades G] [--timeout SECONDS] PROGRAM LOW HIGH

Every trial runs in a fresh group below the guest's root with memory.max at
the limit, PROGRAM S G D (D is 1 with --output tmpfs, into a file on a tmpfs
of its own, else 0). --mode accept bisects to the student what the check
accepts (an accepted run is killed once it has taken its tables' memory, as
the test bed's `edge` does); --mode complete bisects down to 0.05 % whether
the run ends with status 0, for a build whose refusal is taken out
(variants/bypass_decision.diff). LOW must pass and HIGH must not. Prints the
guest's report of each trial and the largest passing count.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CASE = """
mkdir /work/memory && mount -t tmpfs -o size=90% memory /work/memory
serial=0
fresh() {{ serial=$((serial + 1)); group trial$serial {limit}; echo trial$serial; }}
low={low} high={high}
while [ $((high - low)) -gt {precision} ]; do
  middle=$(((low + high) / 2))
  g=$(fresh)
  if [ {mode} = accept ]; then
    if accepted $g $middle {grades} {debug}; then ok=yes; else ok=no; fi
    report trial "$middle accepted $ok"
  else
    if run trial-$middle $g $middle {grades} {debug}; then ok=yes; else ok=no; fi
  fi
  rm -f /work/memory/out
  if [ $ok = yes ]; then low=$middle; else high=$middle; fi
done
report largest "$low (first failing $high)"
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, required=True, help="MiB")
    parser.add_argument("--output", choices=["null", "tmpfs"], default="null")
    parser.add_argument("--mode", choices=["accept", "complete"], default="accept")
    parser.add_argument("--grades", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=3600)
    parser.add_argument("program")
    parser.add_argument("low", type=int)
    parser.add_argument("high", type=int)
    args = parser.parse_args()
    precision = 1 if args.mode == "accept" else max(1, args.low // 2000)
    case = CASE.format(limit=args.limit << 20, low=args.low, high=args.high, mode=args.mode,
                       grades=args.grades, debug=1 if args.output == "tmpfs" else 0,
                       precision=precision)
    if args.output == "tmpfs":
        case = "OUT=/work/memory/out\n" + case
    print(f"{args.program}: limit {args.limit} MiB, output {args.output}, {args.mode}, "
          f"{args.grades} grades", flush=True)
    guest = os.path.join(HERE, "..", "scripts", "cgroup-v2-guest")
    memory = max(1024, 4 * args.limit + 512)
    done = subprocess.run([guest, "--program", os.path.abspath(args.program), "--memory",
                           str(memory), "--timeout", str(args.timeout), "-"], input=case,
                          text=True)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
