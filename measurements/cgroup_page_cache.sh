#!/bin/bash
# What a run's printed file takes of its v1 memory cgroup (run as root, in a
# directory on a disk): for each PROGRAM, S 10 D with standard output into a
# file there, in a fresh cgroup with LIMIT MiB; prints the status, the
# cgroup's peak usage (memory.max_usage_in_bytes) and its page cache, dirty
# and writeback pages just after the run (memory.stat total_*).
# Usage: measurements/cgroup_page_cache.sh LIMIT S D PROGRAM...
set -u
limit=$1 students=$2 debug=$3
shift 3
parent=/sys/fs/cgroup/memory$(grep ':memory:' /proc/self/cgroup | cut -d: -f3)
for program in "$@"; do
  cgroup=$parent/page_cache.$$
  mkdir "$cgroup" && echo $((limit << 20)) > "$cgroup/memory.limit_in_bytes"
  sh -c "echo \$\$ > $cgroup/cgroup.procs; exec $program $students 10 $debug" > out.txt 2> err.txt
  status=$?
  figure() { grep "^total_$1 " "$cgroup/memory.stat" | cut -d' ' -f2; }
  printf '%s %s 10 %s in %s MiB: status %s, peak %d MiB, cache %d MiB, dirty %d MiB, writeback %d MiB, file %d MB\n' \
    "$(basename "$program")" "$students" "$debug" "$limit" "$status" \
    $(( $(cat "$cgroup/memory.max_usage_in_bytes") >> 20 )) $(( $(figure cache) >> 20 )) \
    $(( $(figure dirty) >> 20 )) $(( $(figure writeback) >> 20 )) $(( $(stat -c %s out.txt) / 1000000 ))
  sync out.txt; rm -f out.txt err.txt
  rmdir "$cgroup" 2>/dev/null || { sleep 1; rmdir "$cgroup"; }
done
