#!/usr/bin/env python3
"""slow_reader_cpu.py [--rounds N] PROGRAM... : the processor time of
`PROGRAM 300000 10 1` (about 60 MB printed) whose standard output is a pipe
left non-blocking and read slowly: nothing until the pipe is full, then 64 KiB
every 10 ms. Prints, per program and round, the wall time, the child's user
and system time (wait4) and their share of the wall time; the programs take
turns within each round."""
import argparse
import fcntl
import os
import time

parser = argparse.ArgumentParser()
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("programs", nargs="+")
options = parser.parse_args()
FIONREAD = 0x541B
F_GETPIPE_SZ = 1032


def held(descriptor):
    import array
    count = array.array("i", [0])
    fcntl.ioctl(descriptor, FIONREAD, count)
    return count[0]


def run(program):
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
    capacity = fcntl.fcntl(read_end, F_GETPIPE_SZ)
    start = time.monotonic()
    child = os.fork()
    if child == 0:
        os.dup2(write_end, 1)
        os.close(read_end)
        os.chdir("/tmp")
        os.execv(program, [program, "300000", "10", "1"])
    os.close(write_end)
    while held(read_end) < capacity:
        time.sleep(0.01)
    got = 0
    while True:
        block = os.read(read_end, 65536)
        if not block:
            break
        got += len(block)
        time.sleep(0.01)
    _, status, usage = os.wait4(child, 0)
    wall = time.monotonic() - start
    cpu = usage.ru_utime + usage.ru_stime
    return wall, usage.ru_utime, usage.ru_stime, cpu / wall, got, status


with open("/proc/loadavg") as load:
    print(f"load before: {load.read().strip()}")
for round_number in range(1, options.rounds + 1):
    for program in options.programs:
        wall, user, system, share, got, status = run(program)
        print(f"round {round_number} {program}: {wall:.1f} s wall, {user:.2f} s user, "
              f"{system:.2f} s system ({share:.0%} of the wall time), {got} bytes, "
              f"wait status {status}")
with open("/proc/loadavg") as load:
    print(f"load after: {load.read().strip()}")
