#!/usr/bin/env python3
"""Runs of student_rank that were accepted and then killed or aborted, before
and after a change: each case of the table run against PROGRAM, with the
status of every run (137 = killed by the kernel's OOM killer, 134 = abort,
1 = refused with the memory line, 0 = completed). Run as root, on a machine
with a writable v1 memory cgroup hierarchy.

Usage: measurements/accepted_completed.py PROGRAM [CASE ...]
Cases: together, overlay, allocators, tiny_limits, small_cgroups (all by
default). Each cgroup, mount and file it makes is below /tmp or the
caller's own memory cgroup, named with "i31", and removed afterwards.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import v1_cgroup

JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"


def Cgroup(limit):  # noqa: N802 (the class of v1_cgroup, with this tool's prefix)
    return v1_cgroup.Cgroup(limit, "i31")


def status(returncode):
    return returncode if returncode >= 0 else 128 - returncode


def run(argv, cwd, env=None):
    done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True)
    return status(done.returncode), done.stderr.decode(errors="replace").strip()


def together(program, work):
    print("## Runs started together in one 512 MiB cgroup (5 rounds each)")
    for count, students, gap in ((2, 2400000, 0.0), (2, 2400000, 0.2), (4, 1200000, 0.0)):
        for round_ in range(5):
            group = Cgroup(512 << 20)
            try:
                runs = []
                for _ in range(count):
                    runs.append(subprocess.Popen(group.command("%s %d 10 0" % (program, students)),
                                                 cwd=work, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.PIPE))
                    time.sleep(gap)
                statuses = [status(r.wait()) for r in runs]
                print("  %d x %d 10 0, %.1f s apart: statuses %s, oom kills %d"
                      % (count, students, gap, statuses, group.kills()), flush=True)
            finally:
                group.remove()


def overlay(program, work):
    print("## Overlays on a 1 GiB tmpfs, '1700000 10 1 > merged/out' in 512 MiB")
    root = tempfile.mkdtemp(prefix="i31-overlay-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1G", "i31tmpfs", root], check=True)
    try:
        for form in ("absolute", "relative", "comma", "moved"):
            base = os.path.join(root, form)
            upper_parent = os.path.join(base, "a,b" if form == "comma" else "up")
            for d in ("lower", "work", "merged"):
                os.makedirs(os.path.join(base, d))
            os.makedirs(os.path.join(upper_parent, "upper"))
            if form == "relative":
                options = "lowerdir=lower,upperdir=up/upper,workdir=work"
            elif form == "comma":
                options = "lowerdir=%s/lower,upperdir=%s/a\\,b/upper,workdir=%s/work" % (base, base, base)
            else:
                options = "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work" % (base, upper_parent, base)
            mounted = subprocess.run(["mount", "-t", "overlay", "-o", options, "i31overlay",
                                      os.path.join(base, "merged")], cwd=base, capture_output=True)
            if mounted.returncode != 0:
                print("  %s: cannot mount (%s)" % (form, mounted.stderr.decode().strip()))
                continue
            if form == "moved":
                os.rename(upper_parent, os.path.join(base, "up-moved"))
            shown = [l.split(" - ")[1].split()[2] for l in open("/proc/self/mountinfo")
                     if l.split()[4] == os.path.join(base, "merged")]
            for students in (1700000, 1900000):
                group = Cgroup(512 << 20)
                try:
                    out = os.path.join(base, "merged", "out")
                    code, err = run(group.command("%s %d 10 1 > %s" % (program, students, out)), work)
                    size = os.path.getsize(out) if os.path.exists(out) else 0
                    print("  %s (%s): %d 10 1: status %d, oom kills %d, %d bytes written %s"
                          % (form, shown[0].split("upperdir=")[1].split(",")[0] if shown else "?",
                             students, code, group.kills(), size, err[:60]), flush=True)
                    if os.path.exists(out):
                        os.unlink(out)
                finally:
                    group.remove()
            subprocess.run(["umount", os.path.join(base, "merged")], check=True)
    finally:
        subprocess.run(["umount", root])
        os.rmdir(root)


def allocators(program, work):
    print("## Other allocators and glibc's tunables in 512 MiB, 'S 10 0'")
    cases = [("jemalloc", {"LD_PRELOAD": JEMALLOC}, (4200000, 4400000, 4570000, 4600000)),
             ("MALLOC_MMAP_THRESHOLD_=0", {"MALLOC_MMAP_THRESHOLD_": "0"}, (1500000, 4500000)),
             ("GLIBC_TUNABLES mmap_threshold=0", {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=0"},
              (1500000, 4500000)),
             ("MALLOC_TOP_PAD_=1G", {"MALLOC_TOP_PAD_": str(1 << 30)}, (4500000,))]
    for name, extra, counts in cases:
        env = dict(os.environ, **extra)
        for students in counts:
            group = Cgroup(512 << 20)
            try:
                code, err = run(group.command("%s %d 10 0" % (program, students)), work, env)
                with open(os.path.join(group.path, "memory.max_usage_in_bytes")) as f:
                    peak = int(f.read()) >> 20
                print("  %s: %d 10 0: status %d, oom kills %d, peak %d MiB"
                      % (name, students, code, group.kills(), peak), flush=True)
            finally:
                group.remove()


def tiny_limits(program, work):
    print("## prlimit limits on '20000 10 D'")
    # prlimit takes bytes (a unit suffix is ignored, not applied).
    for limit in ["--data=%d" % (k << 10) for k in (280, 300, 320, 360, 1000, 4000)] + \
                 ["--as=%d" % (k << 10) for k in (5632, 5760, 6144, 7168)]:
        row = []
        for debug in (0, 1):
            code, err = run(["prlimit", limit, program, "20000", "10", str(debug)], work)
            row.append("%d%s" % (code, "" if code in (0, 1) else " (%s)" % err[:50]))
        option, value = limit.split("=")
        print("  %s=%d KiB: D=0 %s, D=1 %s" % (option, int(value) >> 10, row[0], row[1]), flush=True)


def small_cgroups(program, work):
    print("## The smallest cgroups")
    tmp = tempfile.mkdtemp(prefix="i31-small-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64M", "i31small", tmp], check=True)
    try:
        for limit_mib, students, debug in ((1, 4000, 0), (1, 6000, 0), (1, 7000, 0), (1, 8000, 0),
                                           (1, 9000, 0), (2, 6000, 1), (2, 9000, 1), (2, 20000, 0)):
            group = Cgroup(limit_mib << 20)
            try:
                out = os.path.join(tmp, "out") if debug else "/dev/null"
                code, err = run(group.command("%s %d 10 %d > %s" % (program, students, debug, out)), work)
                size = os.path.getsize(out) if debug else 0
                print("  %d MiB: %d 10 %d: status %d, oom kills %d%s"
                      % (limit_mib, students, debug, code, group.kills(),
                         ", %d bytes in tmpfs" % size if debug else ""), flush=True)
                if debug:
                    os.unlink(out)
            finally:
                group.remove()
    finally:
        subprocess.run(["umount", tmp])
        os.rmdir(tmp)


def main():
    program = os.path.abspath(sys.argv[1])
    cases = sys.argv[2:] or ["together", "overlay", "allocators", "tiny_limits", "small_cgroups"]
    work = tempfile.mkdtemp(prefix="i31-work-")  # gmon.out of every run lands here
    print("%s, load %s" % (program, open("/proc/loadavg").read().split()[:3]), flush=True)
    try:
        for case in cases:
            globals()[case](program, work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
