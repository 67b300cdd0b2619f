#!/usr/bin/env python3
"""How long reading a printed file back takes right after the run that wrote it.

Usage: measurements/readback_after_run.py BEFORE AFTER ROUNDS

Each round runs BEFORE and then AFTER as PROGRAM 1000000 10 1 > rb.txt in
the current directory (put it on a disk, not tmpfs), and times reading the
fresh file to its end in 1 MiB reads: what the file left in the page cache
saves. Prints the median, least and most of each, and the ratio of medians.
"""

import os
import subprocess
import sys
import time


def main():
    programs = [os.path.abspath(p) for p in sys.argv[1:3]]
    rounds = int(sys.argv[3])
    seconds = {p: [] for p in programs}
    for _ in range(rounds):
        for program in programs:
            with open("rb.txt", "wb") as out:
                subprocess.run([program, "1000000", "10", "1"], stdout=out, check=True)
            start = time.perf_counter()
            with open("rb.txt", "rb") as f:
                while f.read(1 << 20):
                    pass
            seconds[program].append(time.perf_counter() - start)
            os.unlink("rb.txt")
    medians = []
    for program in programs:
        times = sorted(seconds[program])
        medians.append(times[len(times) // 2])
        print("%s read back: median %.4f s, min %.4f, max %.4f"
              % (program, medians[-1], times[0], times[-1]))
    print("ratio of medians, before / after: %.1f" % (medians[0] / medians[1]))


if __name__ == "__main__":
    main()
