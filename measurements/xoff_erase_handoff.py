#!/usr/bin/env python3
"""What the erase's hand-off to a child costs the run when the terminal is
stopped (Ctrl-S) at its end: runs PROGRAM S G 0 under `strace -ttt` as
the foreground job of a pseudo-terminal, types Ctrl-S once the line shows,
and gives the time from the fork of the child to the end of the line's
stop (its last call, the restore of SIGALRM's action). strace leads the
terminal's session here, and its end hangs the child up: whether the erase
reaches the screen after Ctrl-Q is the pty test's to check, under a leader
that takes the terminal back as a shell does.

Usage: measurements/xoff_erase_handoff.py PROGRAM S G [ROUNDS]
"""
import os, re, select, sys, tempfile, time

program, students, grades = sys.argv[1:4]
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
print(f"{program} {students} {grades} 0, {rounds} rounds, {time.strftime('%Y-%m-%d %H:%M %Z')}, "
      f"load {os.getloadavg()[0]:.2f}")
for round_number in range(rounds):
    log = tempfile.mktemp(prefix="handoff.", dir="/tmp")
    pid, master = os.forkpty()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        # Without -f: the child is not traced, and strace ends with the run.
        os.execvp("strace", ["strace", "-ttt", "-e", "trace=clone,clone3,fork,rt_sigaction",
                             "-o", log, program, students, grades, "0"])
    seen = b""
    while b"%" not in seen:
        seen += os.read(master, 4096)
    os.write(master, b"\x13")
    # The job (strace and the program) ends; the child that erases stays.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            break
        if done == pid:
            break
        time.sleep(0.01)
    os.write(master, b"\x11")
    after = b""
    while True:
        ready, _, _ = select.select([master], [], [], 2)
        if not ready:
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        after += data
    with open(log, encoding="utf-8") as text:
        lines = text.read().splitlines()
    os.unlink(log)
    fork_at = None
    exit_at = None
    for line in lines:
        fields = line.split()
        if len(fields) < 2:
            continue
        at = float(fields[0])
        if re.match(r"(clone|clone3|fork)\(", fields[1]) and fork_at is None:
            fork_at = at
        elif fork_at is not None and exit_at is None and fields[1].startswith("rt_sigaction(SIGALRM"):
            exit_at = at
    if fork_at is None or exit_at is None:
        print(f"  round {round_number + 1}: no fork seen (the line was erased at once)")
    else:
        print(f"  round {round_number + 1}: fork to the end of the line's stop "
              f"{1000 * (exit_at - fork_at):.2f} ms")
