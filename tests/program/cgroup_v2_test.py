#!/usr/bin/env python3
"""The memory check on a real cgroup v2 kernel: each case boots Debian's
kernel under qemu (scripts/cgroup-v2-guest), runs the built program in
cgroups of the guest's and compares what the runs did with what the case
expects. The promise is the same as on the host's v1 kernel: an accepted run
completes; a refused one says so in one line and writes nothing.

The limits are small (32 MiB and so on), since a guest without KVM runs the
program several times slower than the host. The edge is found in the guest
itself, by bisection of what the check accepts, so that no figure of one
kernel is written into the test.

tests/program/cgroup_v2_test.py --guest scripts/cgroup-v2-guest --program build/student_rank [unittest arguments]
"""

import argparse
import os
import re
import subprocess
import sys
import unittest

OPTIONS = None
MIB = 1 << 20
REFUSAL = "student_rank: not enough memory for {} students with {} grades"


def parse(lines):
    """{label: {field: text}} from the guest's `run` reports, and the other
    reports as {label: text}."""
    runs, reports = {}, {}
    for line in lines:
        label, _, rest = line.partition(" ")
        if " status=" in " " + rest and " err=" in " " + rest:
            fields, _, err = rest.partition("err=")
            runs[label] = dict(re.findall(r"(\w+)=(\S*)", fields))
            runs[label]["err"] = err
        else:
            reports[label] = rest
    return runs, reports


class GuestCase(unittest.TestCase):
    """A case on the guest: boots it, and judges the runs it reports."""

    def guest(self, case, *options):
        if OPTIONS is None:
            self.skipTest("run with --guest and --program")
        command = [OPTIONS.guest, "--program", OPTIONS.program, *options, "-"]
        done = subprocess.run(command, input=case, capture_output=True, text=True)
        if done.returncode == 77:
            self.skipTest(done.stderr.strip())
        # On the test's output: which accelerator ran, and every report.
        print(done.stdout, end="", flush=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        runs, reports = parse(done.stdout.splitlines()[1:])
        self.assertNotIn("fault", reports, "a run that the bisection could not judge")
        return runs, reports

    def assertCompleted(self, run, what=""):
        self.assertEqual((run["status"], run["oom"], run["err"]), ("0", "0", ""),
                         f"{what}: 137 is the kernel's kill: {run}")

    def assertRefused(self, run, students, grades=10):
        self.assertEqual((run["status"], run["out"], run["lines"], run["err"], run["oom"]),
                         ("1", "0", "1", REFUSAL.format(students, grades), "0"), run)

    def assertSameRoom(self, edge, other, reports):
        # Within a twentieth: the kernel's per-CPU charge batches move an
        # edge by a few hundred KiB; a limit of the wrong level moves it by
        # half or more.
        self.assertLess(abs(edge - other), edge / 20, reports)

    def assertRefusedOrCompleted(self, run, students, grades=10):
        if run["status"] == "1":
            self.assertRefused(run, students, grades)
        else:
            self.assertCompleted(run, f"{students} {grades}")


def edges_and_runs(group, fit, label, grades=10, debug=0):
    """Guest text: bisects the edge in `group` (whose room is 24 MiB at least
    and `fit` bytes at most), reports it as LABEL-edge, then runs well inside (a half),
    at the edge and one past it, and far past (four times)."""
    return f"""
e=$(edge {group} {24 * MIB // 250} {fit // 100} {grades} {debug})
report {label}-edge $e
run {label}-inside {group} $((e / 2)) {grades} {debug}
run {label}-at {group} $e {grades} {debug}
run {label}-past {group} $((e + 1)) {grades} {debug}
run {label}-far {group} $((e * 4)) {grades} {debug}
"""


class CgroupV2(GuestCase):
    def judge_edges(self, runs, reports, label, grades=10):
        edge = int(reports[f"{label}-edge"])
        self.assertCompleted(runs[f"{label}-inside"], "well inside")
        # Beside the edge the group's memory moves by the kernel's per-CPU
        # charge batches: either way, never killed.
        self.assertRefusedOrCompleted(runs[f"{label}-at"], edge, grades)
        self.assertRefusedOrCompleted(runs[f"{label}-past"], edge + 1, grades)
        self.assertRefused(runs[f"{label}-far"], edge * 4, grades)
        return edge

    def testLimitOnTheRunsGroupAndOnItsParent(self):
        limit = 32 * MIB
        runs, reports = self.guest(f"""
group own {limit}
{edges_and_runs("own", limit, "own")}
group parent {limit}
group parent/child -
{edges_and_runs("parent/child", limit, "parent")}
""")
        own = self.judge_edges(runs, reports, "own")
        parent = self.judge_edges(runs, reports, "parent")
        self.assertSameRoom(own, parent, reports)

    def testTightestLimitInTheMiddleOfSeveralLevels(self):
        runs, reports = self.guest(f"""
group alone {32 * MIB}
report alone-edge $(edge alone {32 * MIB // 250} {32 * MIB // 100} 10 0)
group outer {96 * MIB}
group outer/middle {32 * MIB}
group outer/middle/inner {64 * MIB}
group outer/middle/inner/run -
{edges_and_runs("outer/middle/inner/run", 96 * MIB, "middle")}
""")
        edge = self.judge_edges(runs, reports, "middle")
        self.assertSameRoom(edge, int(reports["alone-edge"]), reports)

    def testPrintedIntoTmpfsAtTheEdge(self):
        runs, reports = self.guest(f"""
mkdir /work/memory && mount -t tmpfs -o size=64m memory /work/memory
group printing {32 * MIB}
OUT=/work/memory/out
e=$(edge printing 20000 100000 10 1)
report edge $e
for s in $((e / 2)) $e $((e + 1)) $((e * 4)); do
  run at-$s printing $s 10 1
  report ends-$s "$(tail -c 23 $OUT | head -c 22)" lines $(wc -l < $OUT)
done
""")
        edge = int(reports["edge"])
        for students in (edge // 2, edge, edge + 1, edge * 4):
            run = runs[f"at-{students}"]
            self.assertRefusedOrCompleted(run, students)
            if run["status"] == "0":
                self.assertEqual(reports[f"ends-{students}"],
                                 "-" * 22 + f" lines {2 * students + 4}", run)
        self.assertEqual(runs[f"at-{edge // 2}"]["status"], "0")
        self.assertEqual(runs[f"at-{edge * 4}"]["status"], "1")

    def testRunsStartedTogetherAreRefusedOrCompleteNeverKilled(self):
        # A third of the edge each, so that two or three fit at once; those
        # that print into tmpfs a tenth, of which three or four fit.
        runs, reports = self.guest(f"""
mkdir /work/memory && mount -t tmpfs -o size=256m memory /work/memory
group together {32 * MIB}
e=$(edge together {32 * MIB // 250} {32 * MIB // 100} 10 0)
report edge $e
for n in 4 6 8; do
  for d in 0 1; do
    s=$((e / (d == 0 ? 3 : 10))) i=0
    while [ $i -lt $n ]; do
      if [ $d = 1 ]; then o=/work/memory/$n.$i; else o=/dev/null; fi
      OUT=$o run $n-$d-$i-$s together $s 10 $d &
      i=$((i + 1))
    done
    wait
    rm -f /work/memory/*
  done
done
""", "--cpus", "4")
        edge = int(reports["edge"])
        for n in (4, 6, 8):
            for debug, share in ((0, 3), (1, 10)):
                students = edge // share
                with self.subTest(runs=n, debug=debug):
                    started = [runs[f"{n}-{debug}-{i}-{students}"] for i in range(n)]
                    for run in started:
                        self.assertRefusedOrCompleted(run, students)
                    self.assertGreaterEqual(sum(r["status"] == "0" for r in started), 1, started)

    def testCgroupNamespaceWhoseRootHoldsTheLimit(self):
        # As a container runtime does: the run unshares its cgroup and mount
        # namespaces and mounts cgroup2 again, so that its group is the root
        # of the hierarchy that it sees.
        limit = 32 * MIB
        runs, reports = self.guest(f"""
cat > /work/in-namespace <<'EOF'
#!/bin/sh
umount -l /sys/fs/cgroup && mount -t cgroup2 cgroup2 /sys/fs/cgroup &&
  cat /proc/self/cgroup > /work/seen && exec "$@"
EOF
chmod +x /work/in-namespace
group container {limit}
LAUNCH="/tools/unshare -C -m /work/in-namespace"
{edges_and_runs("container", limit, "container")}
report seen "$(cat /work/seen)"
LAUNCH=
report outside-edge $(edge container {limit // 250} {limit // 100} 10 0)
""", "--tool", "unshare")
        self.assertEqual(reports["seen"], "0::/")
        edge = self.judge_edges(runs, reports, "container")
        self.assertSameRoom(edge, int(reports["outside-edge"]), reports)

    def testMemoryHighIsTheRunsRoom(self):
        # memory.high throttles instead of killing: a run past it is made to
        # reclaim at every allocation, which with no swap frees nothing of
        # its tables, and slows it many times over. The check counts it as
        # the room: the edge is that of a memory.max of the same size, and a
        # run that only memory.max would hold (twice that edge) is refused.
        runs, reports = self.guest(f"""
group plain {24 * MIB}
group throttled {64 * MIB} {24 * MIB}
p=$(edge plain {24 * MIB // 250} {24 * MIB // 100} 10 0)
report plain-edge $p
{edges_and_runs("throttled", 36 * MIB, "throttled")}
run only-max throttled $((p * 2)) 10 0
""")
        edge = self.judge_edges(runs, reports, "throttled")
        plain = int(reports["plain-edge"])
        self.assertSameRoom(edge, plain, reports)
        self.assertEqual(runs["throttled-inside"]["high"], "0", runs)
        self.assertRefused(runs["only-max"], plain * 2)

    def testStoppedLockHolderHoldsUpLaterRunsBoundedAndSpoken(self):
        # A holder of the lock on the group's limit file, stopped: three
        # runs started together behind it each say that they wait, and give
        # up with the refusal, writing nothing; once the holder is killed the
        # next run goes at once.
        runs, reports = self.guest(f"""
group g {32 * MIB}
sh -c 'echo $$ > $CG/g/cgroup.procs &&
  exec /tools/flock -o $CG/g/memory.max sh -c "touch /work/held; exec sleep 1000"' &
holder=$!
i=0
while [ ! -e /work/held ] && [ $i -lt 1000 ]; do usleep 10000; i=$((i + 1)); done
kill -STOP $holder
LAUNCH="timeout 120"
for i in 1 2 3; do OUT=/work/out$i run waiting-$i g 1000 10 1 & eval waiting$i=$!; done
wait $waiting1 $waiting2 $waiting3
for i in 1 2 3; do report last-$i "$(tail -n 1 /work/waiting-$i.err)"; done
kill -KILL $holder
OUT=/work/out run after g 1000 10 1
""", "--tool", "flock")
        for i in (1, 2, 3):
            run = runs[f"waiting-{i}"]
            self.assertEqual((run["status"], run["out"], run["lines"]), ("1", "0", "2"), run)
            self.assertRegex(run["err"], r"^student_rank: waiting for another run's memory "
                             r"decision in cgroup /sys/fs/cgroup/g \(at most (\d+) s\)$")
            most = int(re.search(r"at most (\d+) s", run["err"]).group(1))
            self.assertGreaterEqual(float(run["seconds"]), most, run)
            self.assertEqual(reports[f"last-{i}"], REFUSAL.format(1000, 10))
        self.assertCompleted(runs["after"])
        self.assertGreater(int(runs["after"]["out"]), 0)

    def testCleanPageCacheOfADiskFileInTheGroup(self):
        # A file on ext4 three times the limit, read by another process in
        # the group just before each run, fills the group with clean page
        # cache that the kernel must reclaim while the run takes its tables.
        # The check counts it as free but for the kernel's keep-back, at
        # most half of it: the edge beside it is above a third of the clean
        # group's (a check that counted it as held would refuse all), and
        # runs at either edge are refused or complete.
        runs, reports = self.guest(f"""
dd if=/dev/zero of=/disk/file bs=1M count=96 2> /dev/null
sync; echo 3 > /proc/sys/vm/drop_caches
group clean {32 * MIB}
clean=$(edge clean {32 * MIB // 250} {32 * MIB // 100} 10 0)
report clean-edge $clean
group cached {32 * MIB}
fill() {{ sh -c "echo \$\$ > $CG/cached/cgroup.procs; exec cat /disk/file > /dev/null"; }}
BEFORE_PROBE=fill
e=$(edge cached 1000 {32 * MIB // 100} 10 0)
BEFORE_PROBE=
report cached-edge $e
for round in 1 2 3; do
  fill
  report cache-$round $(sed -n 's/^inactive_file //p' $CG/cached/memory.stat)
  run clean-edge-$round cached $clean 10 0
  fill
  run cached-edge-$round cached $e 10 0
done
""", "--disk", "160")
        clean, cached = int(reports["clean-edge"]), int(reports["cached-edge"])
        self.assertGreater(cached, clean / 3, reports)
        self.assertLess(cached, clean * 21 / 20, reports)
        for round in (1, 2, 3):
            with self.subTest(round=round):
                self.assertGreater(int(reports[f"cache-{round}"]), 16 * MIB, reports)
                self.assertRefusedOrCompleted(runs[f"clean-edge-{round}"], clean)
                self.assertRefusedOrCompleted(runs[f"cached-edge-{round}"], cached)
    def testAcceptedRunsBesideKhugepagedAreNeverKilled(self):
        # With transparent huge pages always on (Debian's kernel), khugepaged
        # charges a new huge page to the run's group before it frees the
        # small pages that it collapses; scanning without pause, it catches
        # runs near the edge as they take their tables. The probes span
        # 2,000 students below the edge, over which the kernel's charge
        # batches move it between bisection and probe.
        runs, reports = self.guest(f"""
cd /sys/kernel/mm/transparent_hugepage
report thp "$(cat enabled)"
echo 0 > khugepaged/scan_sleep_millisecs; echo 0 > khugepaged/alloc_sleep_millisecs
echo 65536 > khugepaged/pages_to_scan
cd /work
group g {32 * MIB}
e=$(edge g {32 * MIB // 250} {32 * MIB // 100} 10 0)
report edge $e
s=$((e - 2000))
while [ $s -le $e ]; do
  if accepted g $s 10 0; then report probe-$s accepted; else report probe-$s refused; fi
  s=$((s + 125))
done
run at g $e 10 0
""")
        self.assertIn("[always]", reports["thp"])
        # Some of them accepted, or the case tried nothing.
        probes = {k: v for k, v in reports.items() if k.startswith("probe-")}
        self.assertIn("accepted", probes.values(), probes)
        self.assertRefusedOrCompleted(runs["at"], int(reports["edge"]))


class GuestBed(unittest.TestCase):
    def testSaysWhichPackageIsMissing(self):
        # Where nothing that the guest needs can be found (an empty PATH),
        # the bed says what is missing and by which package, with the status
        # that makes the cases skip.
        if OPTIONS is None:
            self.skipTest("run with --guest and --program")
        done = subprocess.run([sys.executable, OPTIONS.guest, "--program", OPTIONS.program, "-"],
                              input="", capture_output=True, text=True,
                              env={"PATH": "/nonexistent"})
        if os.path.exists("/usr/sbin/qemu-system-x86_64") or os.path.exists(
                "/sbin/qemu-system-x86_64"):
            self.skipTest("qemu-system-x86_64 is where an empty PATH still finds it")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (77, "", "cgroup-v2-guest: qemu-system-x86_64 is missing: install the "
                                  "Debian package qemu-system-x86\n"))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--guest", required=True)
    parser.add_argument("--program", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
