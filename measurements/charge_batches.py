#!/usr/bin/env python3
"""How much a v1 memory cgroup's usage_in_bytes reads above what its process
touched, when the process stays on one CPU and when it moves over all of
them: the kernel charges a cgroup in batches of 64 pages per CPU and counts
each batch's unused rest in the usage.

Usage (as root): measurements/charge_batches.py
Makes a scratch cgroup per mode under this process's own memory cgroup.
"""
import os
import subprocess
import sys


def child(cgroup, hop):
    def usage():
        with open(os.path.join(cgroup, "memory.usage_in_bytes")) as f:
            return int(f.read())

    kept = []
    os.sched_setaffinity(0, {0})
    before = usage()
    for cpu in range(os.cpu_count()):
        if hop:
            os.sched_setaffinity(0, {cpu})
        block = bytearray(40 * 1024)  # 10 pages, each touched
        for i in range(0, len(block), 4096):
            block[i] = 1
        kept.append(block)
    os.sched_setaffinity(0, {0})
    print(f"{'over all CPUs' if hop else 'on one CPU':<14} usage grew by "
          f"{(usage() - before) // 1024} KiB for {len(kept) * 40} KiB touched")


def main():
    if len(sys.argv) == 3:
        child(sys.argv[1], sys.argv[2] == "hop")
        return
    with open("/proc/self/cgroup") as f:
        own = next(line.split(":")[2].strip() for line in f if ":memory:" in line)
    for round_ in range(2):
        for mode in ("one", "hop"):
            cgroup = f"/sys/fs/cgroup/memory{own}/charge_batches_{os.getpid()}_{mode}_{round_}"
            os.mkdir(cgroup)
            try:
                subprocess.run(["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$1" "$2" "$0" "$3"',
                                cgroup, sys.executable, __file__, mode], check=True)
            finally:
                os.rmdir(cgroup)


if __name__ == "__main__":
    main()
