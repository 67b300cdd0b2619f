#!/usr/bin/env python3
"""Tests of scripts/profile-graph and of the call graph picture that the
profile target draws with it. Every picture is rendered by dot and read back
from the SVG, then compared with gprof's own text and with the call counts
that a run of known size must make.

tests/profile_graph_test.py --script scripts/profile-graph --data tests/tools/data
    [--program student_rank --objects A.o:B.o --profile-script cmake/profile.cmake
     --gprof GPROF --nm NM --dot DOT --workload "S G D"]
    [unittest arguments, e.g. ProfileTarget.testDrawsALegiblePictureOfARealRun]

The pictures that users get are drawn, by ProfileTarget, from runs of the
program as built. The kept gprof texts, tests/tools/data/edge-case-*, are
only for the drawing script's own edge cases (malformed input, the
threshold, folding, cycles, a run without samples):

tests/tools/data/edge-case-gprof-older-program.txt is `gprof -b -q -z` of
`student_rank 1000000 10 0` as an older program was built, with its memory
check instrumented: many routines under the threshold, in several files,
and one whose every call was inlined. tests/tools/data/edge-case-routines-older-program.txt
lists that program's routines with their source files.

tests/tools/data/edge-case-gprof-recursive.txt is `gprof -b -q` of this C program, built
with gcc -O0 -pg:
    int fib(int n){return n<2?n:fib(n-1)+fib(n-2);}
    int a(int n); int b(int n){return n>0?a(n-1)+1:0;} int a(int n){return n>0?b(n-1)+1:0;}
    int main(){volatile int s=0; for(int i=0;i<30;i++) s+=fib(20)+a(10); return s==0;}
"""

import argparse
import colorsys
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

OPTIONS = None
SVG = "{http://www.w3.org/2000/svg}"


SUFFIX = re.compile(r" \[clone [^]]*\]$")


def bare(name):
    return name.split("(")[0]


def shown(name):
    """A routine's name as gprof spells it, with the string types as the
    picture shows them."""
    return (name.replace("std::__cxx11::basic_string<char, std::char_traits<char>, "
                         "std::allocator<char> >", "std::string")
            .replace("std::basic_string_view<char, std::char_traits<char> >", "std::string_view"))


# A routine's last parameter list (one level of parentheses within it), a
# const after it, and a clone's suffix.
PARAMETERS = re.compile(r"\((?:[^()]|\([^()]*\))*\)(?: const)?(?=(?: \[clone [^]]*\])?$)")


def short(name):
    """The name of a routine, as gprof spells it, that its box shows: without
    its parameters (where no other box has the same name)."""
    return PARAMETERS.sub("", shown(name), count=1)


def shortened_arrows(arrows):
    """(caller, callee) -> calls, keyed by the boxes' names."""
    return {(short(a), short(b)): calls for (a, b), calls in arrows.items()}


def shortened(names):
    """A dict or set keyed by gprof's names, keyed by the boxes' names."""
    if isinstance(names, dict):
        return {short(n): v for n, v in names.items()}
    return {short(n) for n in names}


def call_graph_table(text):
    """The lines of the table of gprof's call graph."""
    lines = text.split("\n")
    start = next(n for n, line in enumerate(lines) if line.startswith("index % time"))
    end = next(n for n in range(start + 1, len(lines)) if lines[n].strip() == "")
    return lines[start + 1:end]


def gprof_arrows(text):
    """(caller, callee) -> calls, as gprof lists them on either side."""
    arrows = {}
    entry = []
    for line in call_graph_table(text) + ["-"]:
        if not line.startswith("-"):
            entry.append(line)
            continue
        if not entry:
            continue
        own = [i for i, line in enumerate(entry) if line.startswith("[")]
        name = re.match(r"^\[\d+\][\s\d.+]+?\s([^\d\s].*) \[\d+\]$", entry[own[0]]).group(1)
        for i, line in enumerate(entry):
            other = re.match(r"^\s+(?:[\d.]+\s+[\d.]+\s+)?(\d+)(?:/\d+)?\s+(.*) \[\d+\]$", line)
            if other and i != own[0]:
                pair = ((shown(other.group(2)), shown(name)) if i < own[0]
                        else (shown(name), shown(other.group(2))))
                arrows[pair] = int(other.group(1))
        entry = []
    return arrows


def gprof_own_times(text):
    """routine -> (gprof's % time with callees, self seconds), from the call graph."""
    times = {}
    for line in call_graph_table(text):
        own = re.match(r"^\[\d+\]\s+([\d.]+)\s+([\d.]+)\s+[\d.]+\s+(?:[\d+]+\s+)?(.*) \[\d+\]$",
                       line)
        if own:
            times[shown(own.group(3))] = (float(own.group(1)), float(own.group(2)))
    return times


def gprof_calls(text):
    """routine -> calls counted (recursive ones included), or None, from the call graph."""
    calls = {}
    for line in call_graph_table(text):
        own = re.match(r"^\[\d+\]\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+(?:(\d+)(?:\+(\d+))?\s+)?(.*) "
                       r"\[\d+\]$", line)
        if own and not own.group(3).startswith("<cycle"):
            calls[shown(own.group(3))] = (None if own.group(1) is None
                                          else int(own.group(1)) + int(own.group(2) or 0))
    return calls


def kept_files():
    """routine -> source file, as tests/tools/data/edge-case-routines-older-program.txt lists them."""
    files = {}
    for line in data("edge-case-routines-older-program.txt").splitlines():
        file, name = line.split("\t")
        files[shown(name)] = file
    return files


# The routines that every picture draws in a box of its own.
RANKING = ("main", "generate_grades", "generate_array", "generate_ranks", "sort_students",
           "heapsort", "sift", "find_rank_student", "print_student_array", "print_array",
           "free_array", "bubblesort")
RUN_SECONDS = "2.30"  # any CPU time at least gprof's 1.10 s


def flat_calls(text):
    """routine -> calls, from gprof's flat profile."""
    calls = {}
    flat = text.split("Call graph")[0]
    for match in re.finditer(r"(?m)^\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+(\d+)\s+[\d.]+\s+[\d.]+\s+(.*)$",
                             flat):
        calls[shown(match.group(2).strip())] = int(match.group(1))
    return calls


class Picture:
    """What an SVG drawn by dot shows: boxes, folded boxes, arrows, the
    graph's label, its size and its fonts."""

    def __init__(self, svg):
        root = ElementTree.fromstring(svg)
        self.width = float(root.get("width").removesuffix("pt"))
        self.fonts = [float(t.get("font-size")) for t in root.iter(f"{SVG}text")]
        graph = root.find(f"{SVG}g")
        self.label = [t.text for t in graph.findall(f"{SVG}text")]
        self.boxes = {}  # name -> Box
        self.folded = {}  # source file -> Box
        self.note = []
        names = {}
        arrows = []
        for group in graph.iter(f"{SVG}g"):
            kind = group.get("class")
            title = group.find(f"{SVG}title").text if kind in ("node", "edge") else None
            texts = [t.text for t in group.findall(f"{SVG}text")]
            if kind == "node" and title.startswith("r"):
                box = Box(texts, group)
                names[title] = box.name
                self.boxes[box.name] = box
            elif kind == "node" and title.startswith("f"):
                box = Box(texts, group)
                names[title] = box.name
                self.folded[box.name] = box
            elif kind == "node":
                self.note = texts
            elif kind == "edge":
                caller, callee = title.split("->")
                arrows.append((caller, callee, texts))
        self.arrows = {}
        for caller, callee, texts in arrows:
            if texts:
                self.arrows[(names[caller], names[callee])] = int(texts[0].replace(",", ""))

    def box(self, bare_name):
        found = [b for name, b in self.boxes.items() if bare(name) == bare_name]
        if len(found) != 1:
            raise AssertionError(f"{len(found)} boxes named {bare_name}: {sorted(self.boxes)}")
        return found[0]

    def seconds(self):
        """The sampled seconds and the run's CPU seconds that the heading gives."""
        for line in self.label:
            match = re.match(r"^gprof sampled ([\d.]+ s|no time) of the run's ([\d.]+) s of "
                             r"CPU time \(user \+ system\)", line)
            if match:
                sampled = match.group(1)
                return (0.0 if sampled == "no time" else float(sampled[:-2]),
                        float(match.group(2)))
        raise AssertionError(f"no sampled and CPU seconds in the heading: {self.label}")


class Box:
    def __init__(self, texts, group):
        self.name = texts[0]
        self.lines = texts[1:]
        self.calls = None
        self.routines = None
        for line in self.lines:
            match = re.match(r"^([\d,]+) calls?$", line)
            if match:
                self.calls = int(match.group(1).replace(",", ""))
            match = re.match(r"^(\d+) routines?\b", line)
            if match:
                self.routines = int(match.group(1))
        self.share = None  # with callees
        self.alone = None
        for line in self.lines:
            match = re.match(r"^([\d.]+)% with callees$", line)
            if match:
                self.share = float(match.group(1))
            match = re.match(r"^([\d.]+)% alone, ([\d.]+) s$", line)
            if match:
                self.alone = float(match.group(1))
        outline = group.find(f"{SVG}path")
        if outline is None:
            outline = group.find(f"{SVG}polygon")
        self.dashed = outline.get("stroke-dasharray") is not None
        self.border = float(outline.get("stroke-width", "1"))
        fill = outline.get("fill")
        self.fill = fill
        self.hue = None
        if fill and fill.startswith("#"):
            rgb = [int(fill[i:i + 2], 16) / 255 for i in (1, 3, 5)]
            self.hue = colorsys.rgb_to_hsv(*rgb)[0]
        self.top = min(float(t.get("y")) for t in group.findall(f"{SVG}text"))
        self.left = min(float(t.get("x")) for t in group.findall(f"{SVG}text"))


def render(test, dot_path):
    """The SVG that dot draws of dot_path; a warning of dot fails the test."""
    drawn = subprocess.run(["dot", "-Tsvg", dot_path], capture_output=True, text=True)
    test.assertEqual(drawn.returncode, 0, drawn.stderr)
    test.assertEqual(drawn.stderr, "", "dot warned")
    return drawn.stdout


def convert(arguments, directory):
    return subprocess.run([sys.executable, OPTIONS.script] + arguments, capture_output=True,
                          text=True, cwd=directory)


def data(name):
    with open(os.path.join(OPTIONS.data, name), encoding="utf-8") as source:
        return source.read()


class ProfileGraph(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="profile-graph-test-")
        self.addCleanup(shutil.rmtree, self.directory)

    def draw(self, name, *arguments):
        """The picture of tests/tools/data/NAME as the converter draws it and dot renders it."""
        dot_path = os.path.join(self.directory, "graph.dot")
        done = convert(list(arguments) + [os.path.join(OPTIONS.data, name), dot_path],
                       self.directory)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return Picture(render(self, dot_path))

    def assert_arrows_are_gprofs(self, picture, text):
        self.assertEqual(picture.arrows, shortened_arrows(gprof_arrows(text)))

    def draw_kept(self, *arguments):
        return self.draw("edge-case-gprof-older-program.txt", "--routines",
                         os.path.join(OPTIONS.data, "edge-case-routines-older-program.txt"),
                         "--cpu-seconds", RUN_SECONDS, *arguments)

    def assert_calls_of_a_kept_run(self, picture):
        students, grades = 1000000, 10
        expected = {"generate_array": students, "generate_grades": 1, "generate_ranks": 1,
                    "sort_students": 1, "heapsort": grades,
                    "sift": grades * (students // 2 + 1 + students - 1),
                    "find_rank_student": students * grades, "free_array": 2}
        for routine, calls in expected.items():
            with self.subTest(routine=routine):
                self.assertEqual(picture.box(routine).calls, calls)
        self.assertEqual(picture.arrows[("heapsort", "sift")], expected["sift"])

    def testFoldsTheQuietRoutinesOfManyFiles(self):
        # An older program's 1,000,000 students with 10 grades each, whose
        # memory check was instrumented: dozens of routines under the
        # threshold, in several files.
        text = data("edge-case-gprof-older-program.txt")
        picture = self.draw_kept("--title", "student_rank 1000000 10 0")
        self.assertEqual(sorted(bare(n) for n in picture.boxes), sorted(RANKING))
        self.assertEqual(sorted(picture.folded), ["command_line.cpp", "memory_limit.cpp"])
        self.assert_calls_of_a_kept_run(picture)

        # A folded box counts its routines, their calls, and the calls into it.
        files, calls, own = kept_files(), gprof_calls(text), gprof_own_times(text)
        arrows = gprof_arrows(text)
        folded = {n: files.get(n, files.get(SUFFIX.sub("", n))) for n in calls
                  if bare(n) not in RANKING and (n in files or SUFFIX.sub("", n) in files)}
        for file, box in picture.folded.items():
            with self.subTest(file=file):
                members = [n for n, f in folded.items() if f == file]
                self.assertEqual(box.routines, len(members))
                self.assertEqual(box.calls, sum(calls[n] or 0 for n in members))
                self.assertLess(max(own[n][0] for n in members), 0.5)
                self.assertEqual(box.share, 0.0)
        self.assertEqual(picture.folded["command_line.cpp"].calls, 3 + 1 + 1)
        into = {}
        for (caller, callee), count in arrows.items():
            source = folded.get(caller, short(caller))
            target = folded.get(callee, short(callee))
            if source != target:
                into[(source, target)] = into.get((source, target), 0) + count
        self.assertEqual(picture.arrows, into)
        self.assertEqual(picture.arrows[("main", "command_line.cpp")], 5)

        # Shares as gprof gives them; the heading says what gprof saw.
        own = shortened(own)
        for name, box in picture.boxes.items():
            if not box.dashed:
                self.assertEqual(box.share, own[name][0], name)
        self.assertEqual(picture.label[0], "student_rank 1000000 10 0")
        self.assertEqual(picture.seconds(), (1.10, float(RUN_SECONDS)))
        self.assertIn("Not sampled: time in shared libraries (rand, malloc)", picture.label)

    def testDrawsWhatSpendsTheThresholdItself(self):
        # No kept run has a routine at exactly the threshold: stat_value, at
        # 0.0 %, is given 0.5 %. At the threshold it is drawn, and so are the
        # routines that lead to it, up to main; above it, it folds.
        text = data("edge-case-gprof-older-program.txt")
        entry = re.compile(r"^(\[\d+\]\s+)0\.0( .*::stat_value\(.*)$", re.M)
        self.assertEqual(len(entry.findall(text)), 1)
        with open(os.path.join(self.directory, "half.txt"), "w", encoding="utf-8") as out:
            out.write(entry.sub(r"\g<1>0.5\2", text))
        drawn = {}
        for threshold in ("0.5", "0.51"):
            picture = self.draw(os.path.join(self.directory, "half.txt"), "--routines",
                                os.path.join(OPTIONS.data, "edge-case-routines-older-program.txt"),
                                "--cpu-seconds", RUN_SECONDS, "--threshold", threshold)
            drawn[threshold] = {bare(n.replace("(anonymous namespace)::", ""))
                                for n in picture.boxes}
        self.assertEqual(drawn["0.5"] - drawn["0.51"],
                         {"stat_value", "cgroup_level_available", "cgroup_tree_available",
                          "cgroup_memory_available", "memory_available", "tables_fit_in_memory"})
        self.assertLessEqual(drawn["0.51"], drawn["0.5"])

    def testTheDefaultThresholdDrawsARoutineNearTwoPercent(self):
        # stat_value, at 0.0 % in the kept run, given 1.9 %: well above the
        # default threshold, so drawn, with what leads to it, without any
        # --threshold given.
        text = data("edge-case-gprof-older-program.txt")
        entry = re.compile(r"^(\[\d+\]\s+)0\.0( .*::stat_value\(.*)$", re.M)
        self.assertEqual(len(entry.findall(text)), 1)
        with open(os.path.join(self.directory, "near-two.txt"), "w", encoding="utf-8") as out:
            out.write(entry.sub(r"\g<1>1.9\2", text))
        picture = self.draw(os.path.join(self.directory, "near-two.txt"), "--routines",
                            os.path.join(OPTIONS.data, "edge-case-routines-older-program.txt"),
                            "--cpu-seconds", RUN_SECONDS)
        drawn = {bare(n.replace("(anonymous namespace)::", "")) for n in picture.boxes}
        self.assertLessEqual({"stat_value", "memory_available", "tables_fit_in_memory"}, drawn)

    def testWordsRoutinesWithoutCallsTruly(self):
        # tables_memory_needed is called by every run, but inlined: gprof
        # counts no call for it, as for bubblesort, which no run calls.
        text = data("edge-case-gprof-older-program.txt")
        for arguments in ([], ["--all-routines"]):
            with self.subTest(arguments=arguments):
                picture = self.draw_kept(*arguments)
                words = " ".join(picture.note + [line for box in list(picture.boxes.values())
                                                 + list(picture.folded.values())
                                                 for line in box.lines])
                self.assertNotIn("not called in this run", words.lower())
                self.assertIn("No call counted: not called, or every call inlined", picture.note)
                uncounted = shortened({n for n, calls in gprof_calls(text).items()
                                       if calls is None})
                for name, box in picture.boxes.items():
                    if name != "main":
                        self.assertEqual(box.dashed, name in uncounted, name)
                    if box.dashed:
                        self.assertIsNone(box.calls, name)
                # In a row of their own.
                rows = {round(b.top) for b in picture.boxes.values() if b.dashed}
                self.assertEqual(len(rows), 1, rows)
                for routine in ("bubblesort", "print_student_array", "print_array"):
                    self.assertTrue(picture.box(routine).dashed, routine)
        self.assertTrue(picture.box("tables_memory_needed").dashed)
        folded = self.draw_kept().folded["command_line.cpp"]
        self.assertIn("4 routines, 1 with no call counted", folded.lines)

    def testFilesWithNoCallCountedShareOneBox(self):
        # tables_memory_needed (every call inlined) in a file of its own, and
        # a routine that the run never called in another: one dashed box
        # names both files, where one such file alone keeps its own box.
        kept = data("edge-case-routines-older-program.txt").replace(
            "command_line.cpp\ttables_memory_needed", "estimate.cpp\ttables_memory_needed")
        for extra, want in (("", {"estimate.cpp": ["1 routine, 1 with no call counted"]}),
                            ("runtime.cpp\tframe_dummy\n",
                             {"runtime.cpp": ["estimate.cpp",
                                              "2 routines, none with a call counted"]})):
            with self.subTest(extra=extra):
                routines = os.path.join(self.directory, "routines.txt")
                with open(routines, "w", encoding="utf-8") as out:
                    out.write(kept + extra)
                picture = self.draw("edge-case-gprof-older-program.txt", "--routines", routines,
                                    "--cpu-seconds", RUN_SECONDS)
                silent = {n: b.lines for n, b in picture.folded.items() if b.dashed}
                self.assertEqual(silent, want)
                self.assertEqual(sorted(set(picture.folded) - set(silent)),
                                 ["command_line.cpp", "memory_limit.cpp"])

    def testDrawsEveryRoutineWithTheOption(self):
        text = data("edge-case-gprof-older-program.txt")
        picture = self.draw_kept("--all-routines")
        self.assertEqual(picture.folded, {})
        own = set(kept_files())
        self.assertEqual(set(picture.boxes), shortened({n for n in gprof_calls(text)
                                                        if n in own or SUFFIX.sub("", n) in own}))
        self.assert_calls_of_a_kept_run(picture)
        self.assertEqual(picture.arrows, shortened_arrows(gprof_arrows(text)))
        for symbol in ("atexit", "_start", "frame_dummy"):
            self.assertNotIn(symbol, picture.boxes)
        # No routine has an overload here: every box names it without its
        # parameters, and no box spells out the string types.
        self.assertEqual(picture.box("cgroup_memory_available").name, "cgroup_memory_available")
        self.assertIn("(anonymous namespace)::has_token [clone .constprop.0]", picture.boxes)
        self.assertFalse([n for n in picture.boxes if "__cxx11" in n or "char_traits" in n])

    def testDrawsTheCallsOfARunWithoutSamples(self):
        # gprof's whole output, no -b, of `student_rank 1000 7 1`: no sample,
        # and no entry of main's own, which only shows as the callers' caller.
        name = "edge-case-gprof-unsampled.txt"
        text = data(name)
        picture = self.draw(name, "--cpu-seconds", "0.004", "--all-routines")
        self.assertEqual(picture.seconds(), (0.0, 0.0))
        self.assertEqual({n: b.calls for n, b in picture.boxes.items() if n != "main"},
                         shortened(flat_calls(text)))
        self.assert_arrows_are_gprofs(picture, text)
        self.assertEqual(picture.box("print_array").calls, 2000)
        self.assertTrue(all(b.share is None for b in picture.boxes.values()))
        main = picture.box("main")
        self.assertTrue(all(main.left <= b.left for b in picture.boxes.values()))
        # Without the routines' files, what spends no time folds into one box.
        picture = self.draw(name, "--cpu-seconds", "0.004")
        self.assertEqual(sorted(bare(n) for n in picture.boxes),
                         sorted(set(RANKING) - {"bubblesort"}))
        self.assertEqual(picture.folded["other routines"].calls, 3 + 1 + 1)
        self.assertEqual(picture.arrows[("main", "other routines")], 3 + 1 + 1)

    def testDrawsRecursionAndCycles(self):
        picture = self.draw("edge-case-gprof-recursive.txt", "--cpu-seconds", "0", "--all-routines")
        self.assertEqual(picture.arrows, {("fib", "fib"): 656700, ("main", "fib"): 30,
                                          ("main", "a <cycle 1>"): 30,
                                          ("a <cycle 1>", "b <cycle 1>"): 150,
                                          ("b <cycle 1>", "a <cycle 1>"): 150})
        self.assertEqual(picture.box("fib").calls, 30 + 656700)
        self.assertEqual(picture.box("a <cycle 1>").calls, 180)
        self.assertNotIn("<cycle 1 as a whole>", picture.boxes)
        # Folded, recursive calls and calls within the cycle count once.
        picture = self.draw("edge-case-gprof-recursive.txt", "--cpu-seconds", "0")
        self.assertEqual(list(picture.boxes), ["main"])
        self.assertEqual(picture.folded["other routines"].calls, 30 + 656700 + 180 + 150)
        self.assertEqual(picture.arrows, {("main", "other routines"): 60})

    def testRefusesMalformedText(self):
        whole = data("edge-case-gprof-older-program.txt")
        lines = whole.split("\n")
        separators = [n for n, line in enumerate(lines) if line.startswith("-----")]
        sift_entry = next(n for n, line in enumerate(lines)
                          if re.match(r"^\[\d+\] .* sift\(int\*, int, int\) \[\d+\]$", line))
        heapsort_calls = next(n for n, line in enumerate(lines)
                              if re.match(r"^\s+[\d.]+\s+[\d.]+\s+15000000/15000000\s+sift", line))

        def changed(number, old, new):
            assert old in lines[number]
            return "\n".join(lines[:number] + [lines[number].replace(old, new)] +
                             lines[number + 1:])

        cases = [
            ("empty", "", [], "is empty"),
            ("no call graph", "Flat profile:\n\nEach sample counts as 0.01 seconds.\n", [],
             "no call graph"),
            ("cut inside a line", whole[:whole.index("10000000/10000000") + 5], [],
             "truncated"),
            ("cut inside an entry", "\n".join(lines[:sift_entry + 1]) + "\n", [], "truncated"),
            ("cut after an entry", "\n".join(lines[:separators[5] + 1]) + "\n", [],
             "truncated"),
            ("a line of garbage", "\n".join(lines[:sift_entry] + ["  garbage 12 [x]"] +
                                            lines[sift_entry:]), [],
             "not a line of gprof's call graph"),
            ("an entry without its routine", "\n".join(lines[:sift_entry] +
                                                       lines[sift_entry + 1:]), [],
             "0 lines of its own routine"),
            ("a caller left out", "\n".join(lines[:sift_entry - 1] + lines[sift_entry:]), [],
             "make 0 calls, its entry counts 15000000"),
            ("callers disagree", changed(heapsort_calls, "15000000/", "15000001/"), [],
             "15000001 calls"),
            ("entries disagree", changed(sift_entry, " 15000000 ", " 15000002 "), [],
             "15000002"),
            ("a routine missing", whole, ["sorts.cpp\tquicksort(int*, int)"],
             "routine 'quicksort(int*, int)' is not in the call graph"),
            ("a routine without its file", whole, ["quicksort(int*, int)"],
             "routines: line 2: not a source file, a tab and a routine's name"),
            # The run's CPU time: gprof's seconds are only a part of it.
            ("no CPU time", whole, [], "no measured CPU time of the run: give its user + "
             "system seconds with --cpu-seconds"),
            ("a CPU time that is none", whole, ["--cpu-seconds", "nan"],
             "no measured CPU time of the run"),
            ("less CPU time than sampled", whole, ["--cpu-seconds", "1.05"],
             "gprof sampled 1.10 s, more than the run's 1.05 s of CPU time"),
        ]
        for name, text, routines, message in cases:
            with self.subTest(name):
                source = os.path.join(self.directory, "gprof.txt")
                with open(source, "w", encoding="utf-8") as out:
                    out.write(text)
                arguments = [source, "graph.dot"]
                if routines and routines[0].startswith("--"):
                    arguments = routines + arguments
                elif name != "no CPU time":
                    arguments = ["--cpu-seconds", RUN_SECONDS] + arguments
                if routines and not routines[0].startswith("--"):
                    with open(os.path.join(self.directory, "routines"), "w",
                              encoding="utf-8") as out:
                        out.write("\n".join(["main.cpp\tmain"] + routines) + "\n")
                    arguments = ["--routines", "routines"] + arguments
                done = convert(arguments, self.directory)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"profile-graph: {source}: "),
                                done.stderr)
                self.assertIn(message, done.stderr)
                left = sorted(set(os.listdir(self.directory)) - {"gprof.txt", "routines"})
                self.assertEqual(left, [], "a picture or a part of one was left")

    def testLeavesAnEarlierPictureAloneOnFailure(self):
        with open(os.path.join(self.directory, "graph.dot"), "w", encoding="utf-8") as out:
            out.write("digraph earlier {}\n")
        with open(os.path.join(self.directory, "gprof.txt"), "w", encoding="utf-8") as out:
            out.write(data("edge-case-gprof-older-program.txt")[:2000])
        self.assertEqual(convert(["--cpu-seconds", RUN_SECONDS, "gprof.txt", "graph.dot"],
                                 self.directory).returncode, 1)
        with open(os.path.join(self.directory, "graph.dot"), encoding="utf-8") as drawn:
            self.assertEqual(drawn.read(), "digraph earlier {}\n")


class ProfileTarget(unittest.TestCase):
    """The profile target's script on a live run of the built program."""

    def setUp(self):
        if OPTIONS.program is None:
            self.skipTest("this tree's program is not built for gprof (no --program given)")
        self.directory = tempfile.mkdtemp(prefix="profile-target-test-")
        self.addCleanup(shutil.rmtree, self.directory)

    def profile(self, workload, *definitions):
        tools = {"GPROF": OPTIONS.gprof, "NM": OPTIONS.nm, "PYTHON": sys.executable,
                 "DOT": OPTIONS.dot}
        tools.update(definition.split("=", 1) for definition in definitions)
        return subprocess.run(
            [OPTIONS.cmake, f"-DPROGRAM={OPTIONS.program}", f"-DWORKLOAD={workload}",
             f"-DDIRECTORY={self.directory}", "-DPROFILED=ON",
             f"-DOBJECTS={OPTIONS.objects.replace(':', ';')}", f"-DGRAPH_SCRIPT={OPTIONS.script}"]
            + [f"-D{name}={value}" for name, value in tools.items()]
            + ["-P", OPTIONS.profile_script],
            capture_output=True, text=True)

    def drawn(self):
        """The picture of the run, its gprof text and the CPU seconds that the run took."""
        with open(os.path.join(self.directory, "profile.svg"), encoding="utf-8") as drawn:
            picture = Picture(drawn.read())
        self.assertEqual(Picture(render(self, os.path.join(self.directory, "profile.dot"))).arrows,
                         picture.arrows, "the picture is not dot's picture of the graph kept")
        with open(os.path.join(self.directory, "profile.txt"), encoding="utf-8") as report:
            text = report.read()
        with open(os.path.join(self.directory, "profile-cpu-seconds.txt"),
                  encoding="ascii") as seconds:
            cpu = float(seconds.read())
        return picture, text, cpu

    def testDrawsEveryCallOfALiveRun(self):
        students, grades = 1000, 7
        done = self.profile(f"{students} {grades} 1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Warning", done.stderr)
        self.assertTrue(os.path.getsize(os.path.join(self.directory, "profile.png")) > 0)
        picture, text, cpu = self.drawn()
        self.assertEqual(picture.label[0], f"student_rank {students} {grades} 1")
        self.assertGreater(cpu, 0)
        sampled = re.search(r"for [\d.]+% of ([\d.]+) seconds|no time propagated", text)
        self.assertEqual(picture.seconds(), (float(sampled.group(1) or 0), round(cpu, 2)))
        self.assertIn(f"CPU time of the run (user + system): {cpu:.3f} s", text)
        # A run that prints calls every ranking routine: still legible.
        self.assertLessEqual(picture.width, 1200)
        self.assertGreaterEqual(min(picture.fonts), 10)
        self.assertLessEqual(len(picture.boxes) + len(picture.folded), 20)

        expected = {"generate_array": students, "find_rank_student": students * grades,
                    "sift": grades * (students // 2 + 1 + students - 1), "heapsort": grades,
                    "print_array": 2 * students, "print_student_array": 2, "sort_students": 1,
                    "generate_grades": 1, "generate_ranks": 1, "free_array": 2}
        for routine, calls in expected.items():
            with self.subTest(routine=routine):
                self.assertEqual(picture.box(routine).calls, calls)
        arrows = {("generate_grades", "generate_array"): students,
                  ("sort_students", "find_rank_student"): students * grades,
                  ("sort_students", "heapsort"): grades, ("heapsort", "sift"): expected["sift"],
                  ("print_student_array", "print_array"): 2 * students,
                  ("main", "print_student_array"): 2, ("main", "sort_students"): 1}
        drawn_arrows = {(bare(a), bare(b)): calls for (a, b), calls in picture.arrows.items()}
        for pair, calls in arrows.items():
            self.assertEqual(drawn_arrows.get(pair), calls, pair)
        self.assertTrue(picture.box("bubblesort").dashed)

        # The rest as the run made them, by gprof's own text of it: the
        # routines of their own, then the folded ones in their files' boxes.
        flat = shortened(flat_calls(text))
        boxed = {n: b.calls for n, b in picture.boxes.items() if b.calls is not None}
        self.assertEqual(boxed, {n: c for n, c in flat.items() if n in boxed})
        self.assertEqual(sum(b.calls or 0 for b in picture.folded.values()),
                         sum(c for n, c in flat.items() if n not in boxed))
        self.assertIn("command_line.cpp", picture.folded)

    def testDrawsALegiblePictureOfARealRun(self):
        # What users get: the docs' workload and the profile target's own,
        # drawn from runs of the program as built.
        for workload in dict.fromkeys(["1000000 10 0", OPTIONS.workload or "1000000 10 0"]):
            with self.subTest(workload=workload):
                done = self.profile(workload)
                self.assertEqual(done.returncode, 0, done.stderr)
                picture, text, _ = self.drawn()
                self.assertGreater(picture.seconds()[0], 0, "no time sampled")
                # Legible at the README's width.
                self.assertLessEqual(picture.width, 1200)
                self.assertGreaterEqual(min(picture.fonts), 10)
                self.assertLessEqual(len(picture.boxes) + len(picture.folded), 20)
                # The main chain from left to right.
                chain = [picture.box(r).left for r in ("main", "sort_students", "heapsort",
                                                       "sift")]
                self.assertEqual(chain, sorted(chain))
                self.assertLess(chain[0], chain[-1])
                # The run's work, and the argument parsing in its file's box:
                # nothing of the guard rails.
                self.assertEqual(sorted(bare(n) for n in picture.boxes), sorted(RANKING))
                self.assertEqual(list(picture.folded), ["command_line.cpp"])
                students, grades = (int(n) for n in workload.split()[:2])
                expected = {"generate_array": students, "generate_grades": 1,
                            "generate_ranks": 1, "sort_students": 1, "heapsort": grades,
                            "sift": grades * (students // 2 + students),
                            "find_rank_student": students * grades, "free_array": 2}
                for routine, calls in expected.items():
                    self.assertEqual(picture.box(routine).calls, calls, routine)

                # Shares as gprof gives them. The colour is the share alone:
                # every box that spends nothing alone has the coldest one,
                # the routine that spends the most alone the hottest (red),
                # and the more alone, the warmer; the border thickens with
                # the share with callees.
                own = shortened(gprof_own_times(text))
                boxes = [(own[n], b) for n, b in picture.boxes.items() if not b.dashed]
                for (share, _), box in boxes:
                    self.assertEqual(box.share, share, box.name)
                idle = {b.fill for (_, alone), b in boxes if alone == 0}
                busy = [(alone, b) for (_, alone), b in boxes if alone > 0]
                self.assertEqual(len(idle), 1, idle)
                self.assertNotIn(idle.pop(), {b.fill for _, b in busy})
                busy.sort(key=lambda pair: -pair[0])
                self.assertAlmostEqual(busy[0][1].hue, 0.0, places=2)
                for (alone, box), (other_alone, other) in zip(busy, busy[1:]):
                    if alone > other_alone:
                        self.assertLess(box.hue, other.hue, (box.name, other.name))
                for (share, _), box in boxes:
                    for (other_share, _), other in boxes:
                        if share >= other_share + 5:
                            self.assertGreater(box.border, other.border, (box.name, other.name))

    def testDrawsEveryRoutineWhenAskedTo(self):
        done = self.profile("1000 7 0", "ALL_ROUTINES=ON")
        self.assertEqual(done.returncode, 0, done.stderr)
        picture, text, _ = self.drawn()
        self.assertEqual(picture.folded, {})
        self.assertEqual({n: b.calls for n, b in picture.boxes.items()
                          if b.calls is not None}, shortened(flat_calls(text)))
        self.assertEqual(picture.arrows, shortened_arrows(gprof_arrows(text)))

    def testTheTargetFoldsUnlessConfiguredToDrawEveryRoutine(self):
        # The target itself, in a tree of its own: configured by default, then
        # with STUDENT_RANK_PROFILE_ALL_ROUTINES=ON, which it must pass on.
        if OPTIONS.source is None:
            self.skipTest("no --source")
        tree = os.path.join(self.directory, "tree")
        for all_routines, folds in (("OFF", True), ("ON", False)):
            with self.subTest(all_routines=all_routines):
                configured = subprocess.run(
                    [OPTIONS.cmake, "-S", OPTIONS.source, "-B", tree, "-G", OPTIONS.generator,
                     "-DSTUDENT_RANK_TESTS=OFF", "-DSTUDENT_RANK_BENCHMARKS=OFF",
                     "-DSTUDENT_RANK_PROFILE_WORKLOAD=1000 7 0",
                     f"-DSTUDENT_RANK_PROFILE_ALL_ROUTINES={all_routines}"],
                    capture_output=True, text=True)
                self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
                built = subprocess.run([OPTIONS.cmake, "--build", tree, "--target", "profile"],
                                       capture_output=True, text=True)
                self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
                with open(os.path.join(tree, "profile.svg"), encoding="utf-8") as drawn:
                    picture = Picture(drawn.read())
                self.assertEqual("command_line.cpp" in picture.folded, folds)
                self.assertEqual(picture.folded == {}, not folds)
                self.assertEqual("parse_argument" in {bare(n) for n in picture.boxes}, not folds)

    def testMeasuresTheCpuTimeOfTheRun(self):
        # A run that spends user time in a loop and system time in reads,
        # and says what its own clock counted of both at its end.
        child = ("import os, time\n"
                 "end = time.process_time() + 0.2\n"
                 "while time.process_time() < end: pass\n"
                 "zero = os.open('/dev/zero', os.O_RDONLY)\n"
                 "while os.times().system < 0.2: os.read(zero, 1 << 20)\n"
                 "own = os.times()\n"
                 "print(own.user + own.system, own.system)\n")
        seconds_file = os.path.join(self.directory, "seconds")
        timed = os.path.join(os.path.dirname(OPTIONS.profile_script), "run_timed.py")
        done = subprocess.run([sys.executable, timed, seconds_file, sys.executable, "-c", child],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        own, system = (float(v) for v in done.stdout.split())
        self.assertGreaterEqual(system, 0.2)
        with open(seconds_file, encoding="ascii") as measured:
            seconds = float(measured.read())
        # The child's own count, less what it spent after counting.
        self.assertGreaterEqual(seconds, own - 0.001)
        self.assertLess(seconds, own + 0.1)
        failed = subprocess.run([sys.executable, timed, seconds_file, sys.executable, "-c",
                                 "import sys; sys.exit(3)"])
        self.assertEqual(failed.returncode, 3)

    def testWritesTheTextWithoutGraphviz(self):
        done = self.profile("1000 7 0", "DOT=")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.directory, "profile.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.directory, "profile.svg")))
        said = [line for line in done.stdout.splitlines() if "graphviz" in line]
        self.assertEqual(said, ["No call graph picture: profile.svg needs graphviz "
                                "(Debian: apt-get install graphviz)"])


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--program")
    parser.add_argument("--objects")
    parser.add_argument("--profile-script")
    # The profile target's workload.
    parser.add_argument("--workload")
    parser.add_argument("--cmake", default="cmake")
    # The tools that the build found, which the profile target is given.
    parser.add_argument("--gprof", default="gprof")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--dot", default="dot")
    # The source tree and the generator, for a tree of the profile target's own.
    parser.add_argument("--source")
    parser.add_argument("--generator", default="Ninja")
    OPTIONS, rest = parser.parse_known_args()
    # The tests run in directories of their own.
    for path in ("script", "data", "program", "profile_script", "source"):
        if getattr(OPTIONS, path) is not None:
            setattr(OPTIONS, path, os.path.abspath(getattr(OPTIONS, path)))
    for tool in ("cmake", "gprof", "nm", "dot"):
        setattr(OPTIONS, tool, shutil.which(getattr(OPTIONS, tool)) or getattr(OPTIONS, tool))
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
