#!/usr/bin/env python3
"""The memory check's fail-safe cases, tried on a build of student_rank in
real v1 memory cgroups (run as root): a lock that nobody lets go, a cgroup
directory that the run may search but not open, a level that it cannot
read, and a mount table of thousands of lines in a tiny cgroup or under a
tight RLIMIT_DATA.

Usage: measurements/fail_safe_cases.py [--rounds N] [--jemalloc LIB] PROGRAM

Each case runs in a fresh cgroup below the caller's own memory cgroup and
prints one line per run: the exit status (124: still waiting after 30 s,
killed), whether the run said it waits, the cgroup's out-of-memory kills,
and then a tally: completed, refused, killed, hung.
"""

import argparse
import ctypes
import fcntl
import os
import signal
import subprocess
import tempfile
import time

import v1_cgroup

NOBODY = 65534


class Cgroup(v1_cgroup.Cgroup):
    """A fresh cgroup of `limit` bytes; removed even after a case took away
    its search or read permission."""

    def __init__(self, limit):
        super().__init__(limit, "fail_safe")

    def remove(self):
        os.chmod(self.path, 0o755)
        super().remove()


def run(command, cgroup, timeout=30, preexec=None):
    """Runs `command` (a shell line) with its shell in `cgroup`; (status, stdout, stderr)."""
    def start():
        with open(cgroup.path + "/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))
        if preexec:
            preexec()
    try:
        done = subprocess.run(["sh", "-c", command], capture_output=True, timeout=timeout,
                              preexec_fn=start, cwd=tempfile.gettempdir())
        status = done.returncode if done.returncode >= 0 else 128 - done.returncode
        return status, done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        subprocess.run(["sh", "-c", "kill -9 $(cat %s/cgroup.procs) 2>/dev/null" % cgroup.path])
        return 124, expired.stdout or b"", expired.stderr or b""


def as_nobody():
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


def tally(name, outcomes):
    counts = {"completed": 0, "refused": 0, "killed": 0, "hung": 0}
    for status in outcomes:
        counts["completed" if status == 0 else "refused" if status == 1 else
               "hung" if status == 124 else "killed"] += 1
    print("%s: %d runs, %s" % (name, len(outcomes),
                               ", ".join("%s %d" % item for item in counts.items())), flush=True)


def lock_holders(args):
    outcomes = []
    for holder in ("foreign flock", "stopped run"):
        for _ in range(args.rounds):
            cgroup = Cgroup(512 << 20)
            files = [cgroup.path, cgroup.path + "/memory.limit_in_bytes"]
            child = None
            if holder == "foreign flock":
                # The cgroup's directory and its limit file, as a process of
                # another user could: the lock of either build is held.
                child = os.fork()
                if child == 0:
                    as_nobody()
                    held = [os.open(f, os.O_RDONLY) for f in files]
                    for fd in held:
                        fcntl.flock(fd, fcntl.LOCK_EX)
                    signal.pause()
                    os._exit(0)
            else:
                env = dict(os.environ, LD_PRELOAD=args.jemalloc)
                child = subprocess.Popen(["sh", "-c", "echo $$ > %s/cgroup.procs; exec %s 4000000 10 0"
                                          % (cgroup.path, args.program)],
                                         stdout=subprocess.DEVNULL, env=env,
                                         cwd=tempfile.gettempdir()).pid
            held = False
            for _ in range(20000):
                fds = [os.open(f, os.O_RDONLY) for f in files]
                try:
                    for fd in fds:
                        try:
                            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        except BlockingIOError:
                            held = True
                finally:
                    for fd in fds:
                        os.close(fd)
                if held:
                    break
                time.sleep(0.001)
            if holder == "stopped run":
                os.kill(child, signal.SIGSTOP)
            start = time.time()
            status, out, err = run("exec %s 1000 10 1" % args.program, cgroup)
            seconds = time.time() - start
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            said = b"waiting for another run" in err
            print("  %s (held %s): status %d after %.1f s, said it waits %s, %d bytes out"
                  % (holder, held, status, seconds, said, len(out)), flush=True)
            outcomes.append(status)
            cgroup.remove()
    tally("lock not let go (1000 10 1)", outcomes)


def searchable_only(args):
    outcomes = []
    for _ in range(args.rounds):
        cgroup = Cgroup(512 << 20)
        os.chmod(cgroup.path, 0o711)
        status, out, _ = run("%s 3000000 10 0 >/dev/null 2>&1 & p=$!; %s 3000000 10 0 >/dev/null 2>&1;"
                             " echo $?; wait $p; echo $?" % (args.program, args.program),
                             cgroup, timeout=120, preexec=as_nobody)
        statuses = [int(s) for s in out.split()]
        print("  0711, two 3000000 10 0 at once: %s, oom kills %d" % (statuses, cgroup.kills()),
              flush=True)
        outcomes += statuses
        cgroup.remove()
    tally("directory 0711 (2 x 3000000 10 0, 512 MiB)", outcomes)


def unreadable(args):
    outcomes = []
    for _ in range(args.rounds):
        cgroup = Cgroup(256 << 20)
        os.chmod(cgroup.path, 0o700)
        status, _, _ = run("exec %s 3000000 10 0 >/dev/null" % args.program, cgroup,
                           timeout=120, preexec=as_nobody)
        print("  0700, 3000000 10 0: status %d, oom kills %d" % (status, cgroup.kills()), flush=True)
        outcomes.append(status)
        cgroup.remove()
    tally("directory 0700 (3000000 10 0, 256 MiB)", outcomes)


def long_mount_table(args):
    point = tempfile.mkdtemp(dir="/tmp", prefix="fail_safe_mounts.") + "/" + "m" * 200
    os.makedirs(point)
    for limit, data, students in ((2 << 20, 0, 1000), (2 << 20, 0, 3), (512 << 20, 2 << 20, 3)):
        outcomes = []
        for _ in range(args.rounds):
            cgroup = Cgroup(limit)
            read, write = os.pipe()
            child = os.fork()
            if child == 0:
                libc = ctypes.CDLL(None, use_errno=True)
                if libc.unshare(0x20000) != 0 or libc.mount(b"none", b"/", None, 16384 | (1 << 18), None):
                    os._exit(3)
                for _ in range(4000):
                    if libc.mount(b"none", point.encode(), b"tmpfs", 0, b"size=4k") != 0:
                        os._exit(3)
                if data:
                    import resource
                    resource.setrlimit(resource.RLIMIT_DATA, (data, resource.getrlimit(resource.RLIMIT_DATA)[1]))
                with open(cgroup.path + "/cgroup.procs", "w") as f:
                    f.write(str(os.getpid()))
                os.dup2(write, 1)
                os.dup2(write, 2)
                os.chdir(tempfile.gettempdir())
                os.execv(args.program, [args.program, str(students), "10", "1"])
            os.close(write)
            output = b""
            while True:
                chunk = os.read(read, 65536)
                if not chunk:
                    break
                output += chunk
            os.close(read)
            _, wait_status = os.waitpid(child, 0)
            status = os.waitstatus_to_exitcode(wait_status)
            status = status if status >= 0 else 128 - status
            outcomes.append(status)
            print("  4000 mounts, %d MiB cgroup, RLIMIT_DATA %s, %d 10 1: status %d, oom kills %d"
                  % (limit >> 20, data or "none", students, status, cgroup.kills()), flush=True)
            cgroup.remove()
        tally("4000 mounts, %d MiB, RLIMIT_DATA %s, %d 10 1" % (limit >> 20, data or "none", students),
              outcomes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jemalloc", default="/usr/lib/x86_64-linux-gnu/libjemalloc.so.2")
    parser.add_argument("program")
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    print("%s, %d rounds" % (args.program, args.rounds), flush=True)
    lock_holders(args)
    searchable_only(args)
    unreadable(args)
    long_mount_table(args)


if __name__ == "__main__":
    main()
