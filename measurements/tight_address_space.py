#!/usr/bin/env python3
"""Runs of student_rank under small address-space caps with a mount table of megabytes.

Usage (as root): measurements/tight_address_space.py [--mounts N] [--low KIB]
                 [--high KIB] [--step KIB] PROGRAM... S G D

In a mount namespace of its own (unshare, every mount made private), the
script bind-mounts N directories with 200-character names on a tmpfs of its
own, so that /proc/self/mountinfo is of megabytes, then runs each PROGRAM
under RLIMIT_AS caps from LOW to HIGH KiB and prints, per cap, each
program's exit status (negative: the signal) and the first line of its
standard error. The mounts vanish with the namespace when the script ends.
"""

import argparse
import ctypes
import os
import resource
import subprocess
import tempfile

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2


def fill_mount_table(libc, directory, mounts):
    if libc.unshare(CLONE_NEWNS) != 0:
        raise SystemExit(f"unshare: {os.strerror(ctypes.get_errno())}")
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise SystemExit(f"mount --make-rprivate /: {os.strerror(ctypes.get_errno())}")
    if libc.mount(b"tmpfs", directory.encode(), b"tmpfs", 0, b"size=1m") != 0:
        raise SystemExit(f"mount tmpfs: {os.strerror(ctypes.get_errno())}")
    for number in range(mounts):
        point = os.path.join(directory, "m" * 200 + str(number)).encode()
        os.mkdir(point)
        if libc.mount(point, point, None, MS_BIND, None) != 0:
            raise SystemExit(f"bind mount: {os.strerror(ctypes.get_errno())}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mounts", type=int, default=4000)
    parser.add_argument("--low", type=int, default=5 * 1024)
    parser.add_argument("--high", type=int, default=13 * 1024)
    parser.add_argument("--step", type=int, default=256)
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    if len(options.programs) < 4:
        parser.error("PROGRAM... S G D")
    programs, arguments = options.programs[:-3], options.programs[-3:]
    libc = ctypes.CDLL(None, use_errno=True)
    with tempfile.TemporaryDirectory() as work:
        directory = os.path.join(work, "mounts")
        os.mkdir(directory)
        fill_mount_table(libc, directory, options.mounts)
        with open("/proc/self/mountinfo", "rb") as mountinfo:
            print(f"{options.mounts} bind mounts: mountinfo of {len(mountinfo.read())} bytes")
        for kib in range(options.low, options.high + 1, options.step):
            def cap(limit=kib * 1024):
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            for program in programs:
                run = subprocess.run([program] + arguments, preexec_fn=cap, cwd=work,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                reason = run.stderr.decode(errors="replace").split("\n")[0]
                print(f"{kib:6d} KiB  {program}: status {run.returncode:4d}  {reason}")
        libc.umount2(directory.encode(), MNT_DETACH)


if __name__ == "__main__":
    main()
