#!/usr/bin/env python3
"""Plants faults in the printed output's code one at a time and runs the
tests that should catch each (run as root, for the mounts and cgroups).

Usage: measurements/plant_output_faults.py [--tree DIR] [FAULT...]

Makes a copy of the committed tree (git archive HEAD) in DIR (default
build/faults), builds it once with the tests, then for each fault: puts the
pristine file back, replaces one piece of code, builds, runs the test
programs named for the fault, and prints which tests failed. A fault that
no test fails survived. The tree is left with the last fault planted.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# name: (file, code as committed, planted code, test programs and filter)
FAULTS = {
    "window-2GiB": ("src/standard_output.cpp", "constexpr off_t kWindow = off_t{2} << 20;",
                    "constexpr off_t kWindow = off_t{2} << 30;", ["cgroup_limit_test"]),
    "drop-wrong-window": ("src/standard_output.cpp",
                          "posix_fadvise(state->file, state->previous_start, length, POSIX_FADV_DONTNEED);",
                          "posix_fadvise(state->file, state->window_start, length, POSIX_FADV_DONTNEED);",
                          ["cgroup_limit_test"]),
    "short-write-as-whole": ("src/standard_output.cpp",
                             "    done += static_cast<std::size_t>(wrote);",
                             "    done = size;", ["output_test"]),
    "errno-reset": ("src/standard_output.cpp", "    error = output.error;\n",
                    "    error = output.error;\n    errno = 0;\n    error = errno;\n",
                    ["output_test", "program_test"]),
    "write-back-error-ignored": ("src/standard_output.cpp", "        state->error = failed;",
                                 "        state->error = failed * 0;", ["cgroup_limit_test"]),
    "writes-after-first-error": ("src/standard_output.cpp",
                                 "  while (state->error == 0 && done < size) {",
                                 "  state->error = 0;\n  while (done < size) {", ["output_test"]),
    "tmpfs-droppable": ("src/standard_output.cpp", "    case TMPFS_MAGIC:  //", "    case 1:  //",
                        ["cgroup_limit_test"]),
    "write-back-always": ("src/standard_output.cpp", "  if (fits(printed_bytes)) {",
                          "  if (kind != OutputKind::kDroppable && fits(printed_bytes)) {",
                          ["cgroup_limit_test"]),
    "pinned-written-back": ("src/standard_output.cpp",
                            "  if (kind == OutputKind::kDroppable && printed_bytes > kWrittenBackCache &&",
                            "  if (printed_bytes > kWrittenBackCache &&", ["cgroup_limit_test"]),
    "overlay-by-sync-file-range": ("src/standard_output.cpp",
                                   "system.f_type == OVERLAYFS_SUPER_MAGIC;",
                                   "system.f_type == 0;", ["cgroup_limit_test"]),
    "overlay-upper-not-read": ("src/standard_output.cpp",
                               "(system.f_type == OVERLAYFS_SUPER_MAGIC && overlay_upper_pinned(file))",
                               "(system.f_type == OVERLAYFS_SUPER_MAGIC && false && overlay_upper_pinned(file))",
                               ["cgroup_limit_test"]),
    "ranks-five-digits": ("src/printed_size.cpp", "  for (std::uint64_t power = 100000;",
                          "  for (std::uint64_t power = 100000000000;", ["printed_size_test"]),
    "row-numbers-three-digits": ("src/printed_size.cpp",
                                 "total.add(digits_from_to(0, std::min(last_row, kIntMax), 3));",
                                 "total.add(2 * students, 3);", ["printed_size_test"]),
    "column-not-counted": ("src/main.cpp", "  return printed > UINT64_MAX - column ? UINT64_MAX : printed + column;",
                           "  return printed + column * 0;", ["cgroup_limit_test"]),
    "usage-unchecked": ("src/main.cpp", "    return finish_standard_output(program, -1);",
                        "    return -1;", ["program_test"]),
    "closed-stdout-not-marked": ("src/standard_output.cpp", "    output.file = -1;\n",
                                 "", ["program_test"]),
}


def run(command, cwd, log):
    return subprocess.run(command, cwd=cwd, stdout=log, stderr=subprocess.STDOUT).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="build/faults")
    parser.add_argument("faults", nargs="*")
    args = parser.parse_args()
    source = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True,
                            text=True, check=True).stdout.strip()
    revision = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True, cwd=source).stdout.strip()
    tree = os.path.abspath(args.tree)
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    archive = subprocess.run(["git", "archive", "HEAD"], cwd=source, capture_output=True,
                             check=True).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    build = os.path.join(tree, "b")
    log = open(os.path.join(tree, "log.txt"), "w")
    if run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DSTUDENT_RANK_TESTS=ON", "-DSTUDENT_RANK_BENCHMARKS=OFF"], tree, log) != 0:
        sys.exit("configure failed: " + log.name)
    print("faults planted in the tree of %s, one at a time" % revision, flush=True)
    for name in args.faults or FAULTS:
        path, old, new, programs = FAULTS[name]
        pristine = subprocess.run(["git", "show", "HEAD:" + path], cwd=source,
                                  capture_output=True, text=True, check=True).stdout
        for other in {fault[0] for fault in FAULTS.values()}:
            content = subprocess.run(["git", "show", "HEAD:" + other], cwd=source,
                                     capture_output=True, text=True, check=True).stdout
            with open(os.path.join(tree, other), "w") as f:
                f.write(content)
        if pristine.count(old) != 1:
            sys.exit("%s: the code to replace is not in %s once" % (name, path))
        with open(os.path.join(tree, path), "w") as f:
            f.write(pristine.replace(old, new))
        if run(["cmake", "--build", build], tree, log) != 0:
            print("%s: does not build" % name, flush=True)
            continue
        failed = []
        for program in programs:
            result = subprocess.run([os.path.join(build, "tests", program), "--gtest_brief=1"],
                                    cwd=os.path.join(build, "tests"), capture_output=True,
                                    text=True)
            log.write(result.stdout)
            failed += re.findall(r"^\[  FAILED  \] (\w+\.\w+) \(", result.stdout, re.MULTILINE)
        print("%s: %s" % (name, ("caught by " + ", ".join(sorted(set(failed))))
                          if failed else "SURVIVED"), flush=True)


if __name__ == "__main__":
    main()
