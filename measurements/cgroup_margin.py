#!/usr/bin/env python3
"""The largest student count that a build of student_rank accepts, or runs to
completion, in a v1 memory cgroup of a given limit (run as root).

Usage: measurements/cgroup_margin.py --limit MIB [--state clean|active|inactive]
           [--output null|file] [--mode accept|complete] [--grades G]
           [--directory DIR] PROGRAM LOW HIGH

Each trial makes a fresh cgroup below the caller's own memory cgroup, with
the limit, and runs PROGRAM S G D in it (D is 1 with --output file, else 0).
--state active first fills the cgroup with active page cache: a file of
limit - 42 MiB, dropped from the page cache with POSIX_FADV_DONTNEED, then
read twice by a process inside the cgroup; --state inactive reads it once,
so that its pages are the cgroup's inactive, clean file pages. --output file prints into a file
in DIR (which should be on a disk file system, not tmpfs). --mode accept
asks only whether the run passed the check (no refusal within 2 s);
--mode complete whether it ended with status 0. Bisects between LOW (which
must pass) and HIGH (which must not) down to 0.05 % and prints each trial.
"""

import argparse
import os
import subprocess
import sys
import time

import v1_cgroup


def page_cache_file(directory, size):
    path = os.path.join(directory, "page_cache.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            block = b"\x5a" * (1 << 20)
            for _ in range(size >> 20):
                f.write(block)
    return path


def trial(args, students, serial):
    cgroup = os.path.join(v1_cgroup.memory_cgroup(), "margin.%d.%d" % (os.getpid(), serial))
    os.mkdir(cgroup)
    try:
        with open(os.path.join(cgroup, "memory.limit_in_bytes"), "w") as f:
            f.write(str(args.limit << 20))
        join = "echo $$ > %s/cgroup.procs; " % cgroup
        if args.state in ("active", "inactive"):
            cache = page_cache_file(args.directory, (args.limit - 42) << 20)
            fd = os.open(cache, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
            reads = 2 if args.state == "active" else 1
            subprocess.run(["sh", "-c", join + "; ".join(["cat %s > /dev/null" % cache] * reads)],
                           check=True)
        out = os.path.join(args.directory, "margin_out.txt") if args.output == "file" else "/dev/null"
        debug = "1" if args.output == "file" else "0"
        command = join + "exec %s %d %d %s > %s" % (args.program, students, args.grades, debug, out)
        start = time.time()
        try:
            run = subprocess.run(["sh", "-c", command], cwd=args.directory, capture_output=True,
                                 timeout=2 if args.mode == "accept" else 600)
            status = run.returncode if run.returncode >= 0 else 128 - run.returncode
            refused = b"not enough memory" in run.stderr
        except subprocess.TimeoutExpired:
            subprocess.run(["sh", "-c", "kill -9 $(cat %s/cgroup.procs) 2>/dev/null" % cgroup])
            status, refused = "timeout", False
        seconds = time.time() - start
        with open(os.path.join(cgroup, "memory.oom_control")) as f:
            kills = [l.split()[1] for l in f if l.startswith("oom_kill ")]
    finally:
        for _ in range(100):
            try:
                os.rmdir(cgroup)
                break
            except OSError:
                time.sleep(0.05)
    ok = not refused if args.mode == "accept" else status == 0
    print("  %d: status %s, %.2f s, refused %s, oom kills %s -> %s"
          % (students, status, seconds, refused, kills[0] if kills else "?", "yes" if ok else "no"),
          flush=True)
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, required=True, help="MiB")
    parser.add_argument("--state", choices=["clean", "active", "inactive"], default="clean")
    parser.add_argument("--output", choices=["null", "file"], default="null")
    parser.add_argument("--mode", choices=["accept", "complete"], default="accept")
    parser.add_argument("--grades", type=int, default=10)
    parser.add_argument("--directory", default=os.getcwd())
    parser.add_argument("program")
    parser.add_argument("low", type=int)
    parser.add_argument("high", type=int)
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    low, high, serial = args.low, args.high, 0
    print("%s: limit %d MiB, %s cgroup, output %s, %s, %d grades" % (
        args.program, args.limit, args.state, args.output, args.mode, args.grades), flush=True)
    while high - low > max(1, low // 2000):
        middle = (low + high) // 2
        serial += 1
        if trial(args, middle, serial):
            low = middle
        else:
            high = middle
    print("largest passing: %d (first failing %d)" % (low, high), flush=True)


if __name__ == "__main__":
    main()
