#!/usr/bin/env python3
"""What the kernel charges a v1 memory cgroup for a file written on tmpfs,
beyond the file's own pages: the kernel's records for those pages
(memory.kmem.usage_in_bytes), per page of the file (run as root).

Usage: measurements/tmpfs_kernel_records.py [MIB ...]

For each size, mounts a tmpfs of its own, makes a fresh cgroup below the
caller's own memory cgroup (limited to four times the file), and in it writes a file of that many MiB in
64 KiB writes, as the program's stream does: once straight, once after
taking the file's pages ahead with fallocate(FALLOC_FL_KEEP_SIZE), as the
memory check does for a printed file in memory. Prints the growth of
memory.usage_in_bytes and memory.kmem.usage_in_bytes, the kernel's
records per page of the file, and all that the cgroup was charged beyond the
file's bytes, per page.
"""

import os
import subprocess
import sys
import tempfile

import v1_cgroup

WRITER = r"""
import os, sys
path, size, ahead = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
if ahead:
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
    if libc.fallocate(fd, 1, 0, size) != 0:  # FALLOC_FL_KEEP_SIZE
        sys.exit("fallocate: %s" % os.strerror(ctypes.get_errno()))
block = b"-" * 65536
for _ in range(size // len(block)):
    os.write(fd, block)
os.close(fd)
"""


def read_number(cgroup, name):
    with open(os.path.join(cgroup, name)) as f:
        return int(f.read())


def measure(mib, ahead):
    size = mib << 20
    mount_point = tempfile.mkdtemp(prefix="tmpfs_records.")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (size + (16 << 20)), "none",
                    mount_point], check=True)
    group = v1_cgroup.Cgroup(size << 2, "records")
    cgroup = group.path
    try:
        script = ("echo $$ > %s/cgroup.procs; exec python3 -c '%s' %s/out %d %d"
                  % (cgroup, WRITER.replace("'", "'\\''"), mount_point, size, 1 if ahead else 0))
        before_usage = read_number(cgroup, "memory.usage_in_bytes")
        before_kmem = read_number(cgroup, "memory.kmem.usage_in_bytes")
        subprocess.run(["sh", "-c", script], check=True)
        # The writer has gone: what stays charged is the file's.
        usage = read_number(cgroup, "memory.usage_in_bytes") - before_usage
        kmem = read_number(cgroup, "memory.kmem.usage_in_bytes") - before_kmem
    finally:
        subprocess.run(["umount", mount_point], check=True)
        os.rmdir(mount_point)
        group.remove()
    pages = size // 4096
    print("%6d MiB %-9s usage +%10d  kmem +%9d  file pages %7d  kmem per page %.2f B"
          "  usage beyond the file per page %.2f B"
          % (mib, "ahead" if ahead else "straight", usage, kmem, pages, kmem / pages,
             (usage - size) / pages), flush=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [16, 64, 256, 1024, 2048]
    print("kernel %s" % os.uname().release)
    for mib in sizes:
        for ahead in (False, True):
            measure(mib, ahead)


if __name__ == "__main__":
    main()
