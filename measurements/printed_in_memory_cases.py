#!/usr/bin/env python3
"""Runs that print into a file in memory, each case in fresh v1 memory
cgroups, for each PROGRAM in turn (run as root, from a directory on a disk).

Usage: measurements/printed_in_memory_cases.py [--rounds N] PROGRAM...

Cases:
  edge     S 10 1 > tmpfs file, S = 6528000 and 6480000, one run per cgroup of 2 GiB
  append   two runs of 1000000 10 1 started together in one 512 MiB cgroup, each
           appending (>>) onto a tmpfs file of its own that holds 256 MiB already
           (written from outside the cgroup)
  append-one-file
           three runs of 500000 10 1 started together in one 370 MiB cgroup, all
           appending onto one tmpfs file (two fit)
  overlay  1000000 10 1 > a file on an overlay whose upper directory lies on tmpfs
           and was moved after the mount, a disk's directory now at its path
           (a symlink), in 256 MiB
Prints the statuses of each round (0 completed, 1 refused, 137 killed) and
the cgroup's oom_kill count.
"""

import argparse
import os
import shutil
import subprocess
import tempfile

import v1_cgroup


class Cgroup(v1_cgroup.Cgroup):
    def __init__(self, limit):
        super().__init__(limit, "cases")

    def run(self, script):
        """The words that `script` prints, and the cgroup's kills after it."""
        run = subprocess.run(self.command(script, replace=False), capture_output=True, text=True)
        return run.stdout.split(), self.kills()


def tmpfs(size):
    point = tempfile.mkdtemp(prefix="cases_tmpfs.", dir=os.getcwd())
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "none", point], check=True)
    return point


def unmount(point):
    subprocess.run(["umount", point], check=True)
    os.rmdir(point)


def edge(program, rounds):
    memory = tmpfs(2 << 30)
    try:
        for students in (6528000, 6480000):
            results = []
            for _ in range(rounds):
                cgroup = Cgroup(2 << 30)
                out = os.path.join(memory, "out")
                statuses, kills = cgroup.run("%s %d 10 1 > %s 2>/dev/null; echo $?" % (program, students, out))
                os.remove(out)
                cgroup.remove()
                results.append("%s (oom_kill %s)" % (statuses[0], kills))
            print("  edge, 2 GiB, %d 10 1 > tmpfs: %s" % (students, ", ".join(results)), flush=True)
    finally:
        unmount(memory)


def appending(program, rounds, runs, students, limit, held_mib, one_file, name):
    """`runs` runs of STUDENTS 10 1 started together in one cgroup of
    `limit`, appending onto tmpfs files that hold `held_mib` MiB already
    (written from outside the cgroup): one file for all, or one each."""
    memory = tmpfs(1 << 30)
    try:
        results = []
        outs = [os.path.join(memory, "out%d" % (0 if one_file else i)) for i in range(runs)]
        for _ in range(rounds):
            for out in set(outs):
                with open(out, "wb") as f:
                    for _ in range(held_mib):
                        f.write(b"h" * (1 << 20))
            cgroup = Cgroup(limit)
            script = "; ".join("%s %d 10 1 >> %s 2>/dev/null & p%d=$!" % (program, students, out, i)
                               for i, out in enumerate(outs))
            script += "; " + "; ".join("wait $p%d; echo $?" % i for i in range(runs))
            statuses, kills = cgroup.run(script)
            cgroup.remove()
            for out in set(outs):
                os.remove(out)
            results.append("[%s] (oom_kill %s)" % (", ".join(statuses), kills))
        print("  %s: %s" % (name, ", ".join(results)), flush=True)
    finally:
        unmount(memory)


def append(program, rounds):
    appending(program, rounds, 2, 1000000, 512 << 20, 256, False,
              "append, 512 MiB, 2 x 1000000 10 1 >> 256 MiB tmpfs files")


def append_one_file(program, rounds):
    appending(program, rounds, 3, 500000, 370 << 20, 1, True,
              "append-one-file, 370 MiB, 3 x 500000 10 1 >> one tmpfs file")


def overlay(program, rounds):
    memory = tmpfs(1 << 30)
    disk = tempfile.mkdtemp(prefix="cases_disk.", dir=os.getcwd())
    try:
        results = []
        for r in range(rounds):
            base = os.path.join(memory, "o%d" % r)
            for d in ("lower", "work", "merged", "up/upper"):
                os.makedirs(os.path.join(base, d))
            subprocess.run(["mount", "-t", "overlay", "-o",
                            "lowerdir=%s/lower,upperdir=%s/up/upper,workdir=%s/work" % (base, base, base),
                            "cases_overlay", base + "/merged"], check=True)
            os.rename(base + "/up", base + "/moved")
            decoy = os.path.join(disk, "decoy%d" % r)
            os.makedirs(decoy + "/upper")
            os.symlink(decoy, base + "/up")
            cgroup = Cgroup(256 << 20)
            statuses, kills = cgroup.run("%s 1000000 10 1 > %s/merged/out 2>/dev/null; echo $?" % (program, base))
            cgroup.remove()
            os.remove(base + "/merged/out")
            subprocess.run(["umount", base + "/merged"], check=True)
            results.append("%s (oom_kill %s)" % (statuses[0], kills))
        print("  overlay, 256 MiB, upper on tmpfs moved, a disk's directory at its path: %s"
              % ", ".join(results), flush=True)
    finally:
        unmount(memory)
        shutil.rmtree(disk)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--cases", default="edge,append,append-one-file,overlay")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    for program in args.programs:
        program = os.path.abspath(program)
        print(program, flush=True)
        for case in args.cases.split(","):
            {"edge": edge, "append": append, "append-one-file": append_one_file,
             "overlay": overlay}[case](program, args.rounds)


if __name__ == "__main__":
    main()
