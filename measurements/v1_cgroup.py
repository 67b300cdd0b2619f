"""v1 memory cgroups for the lab tools: made below the caller's own memory
cgroup with a limit, a command run inside, its kernel kills, and removal
(run as root)."""

import os
import sys
import time


def memory_cgroup():
    """The caller's own v1 memory cgroup directory."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                return "/sys/fs/cgroup/memory" + path
    sys.exit("no v1 memory cgroup")


class Cgroup:
    """A fresh cgroup of `limit` bytes named PREFIX.PID.SERIAL."""

    serial = 0

    def __init__(self, limit, prefix):
        Cgroup.serial += 1
        self.path = os.path.join(memory_cgroup(), "%s.%d.%d" % (prefix, os.getpid(), Cgroup.serial))
        os.mkdir(self.path)
        with open(os.path.join(self.path, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit))

    def command(self, text, replace=True):
        """argv of a shell that joins the cgroup and then runs `text`: in
        the shell's place (exec), or as a script of its own."""
        return ["sh", "-c", "echo $$ > %s/cgroup.procs; %s%s"
                % (self.path, "exec " if replace else "", text)]

    def kills(self):
        with open(os.path.join(self.path, "memory.oom_control")) as f:
            return [int(l.split()[1]) for l in f if l.startswith("oom_kill ")][0]

    def remove(self):
        for _ in range(200):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.05)
