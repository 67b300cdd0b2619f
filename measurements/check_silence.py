#!/usr/bin/env python3
"""check_silence.py LOG COMMAND...: runs COMMAND with its output on a pipe,
writes each line to LOG with the seconds since the start, and ends with the
longest silence (the largest gap between two lines, or before the first, or
after the last) and the command's status and time."""
import subprocess, sys, time

log_path, command = sys.argv[1], sys.argv[2:]
start = time.monotonic()
last, longest, longest_at = start, 0.0, 0.0
with open(log_path, "w") as log, open("/proc/loadavg") as load:
    log.write(f"load before: {load.read().strip()}\n")
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for line in process.stdout:
        now = time.monotonic()
        if now - last > longest:
            longest, longest_at = now - last, last - start
        last = now
        log.write(f"{now - start:8.1f}  {line.decode(errors='replace')}")
        log.flush()
    status = process.wait()
    now = time.monotonic()
    if now - last > longest:
        longest, longest_at = now - last, last - start
    with open("/proc/loadavg") as load:
        log.write(f"load after: {load.read().strip()}\n")
    log.write(f"status {status}, {now - start:.0f} s, longest silence {longest:.0f} s"
              f" from {longest_at:.0f} s\n")
sys.exit(status)
