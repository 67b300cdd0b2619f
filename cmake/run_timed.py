#!/usr/bin/env python3
"""Runs a command and keeps the CPU time it took.

Usage: run_timed.py SECONDS_FILE COMMAND [ARGUMENT]...
Runs COMMAND in the current directory with this process's standard streams,
writes the user plus system seconds of it alone (from wait4, its children
included, this script not) to SECONDS_FILE, and ends with its status (128
plus the signal's number for a command ended by a signal).
"""

import os
import sys


def main():
    if len(sys.argv) < 3:
        print("usage: run_timed.py SECONDS_FILE COMMAND [ARGUMENT]...", file=sys.stderr)
        return 2
    seconds_file, command = sys.argv[1], sys.argv[2:]
    try:
        pid = os.posix_spawn(command[0], command, os.environ)
    except OSError as error:
        print(f"run_timed.py: {command[0]}: {error.strerror}", file=sys.stderr)
        return 127
    _, status, usage = os.wait4(pid, 0)
    with open(seconds_file, "w", encoding="ascii") as out:
        out.write(f"{usage.ru_utime + usage.ru_stime:.3f}\n")
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
