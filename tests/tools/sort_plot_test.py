#!/usr/bin/env python3
"""Tests of bench/sorts, the picture of the sorts against n, on a small kept
JSON output of student_rank_bench (tests/tools/data/sorts-small.json: its sort
benchmarks on grades with --benchmark_min_time=0.01).

tests/sort_plot_test.py --script bench/sorts --data tests/tools/data [unittest arguments]
"""

import argparse
import copy
import json
import math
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


def kept():
    with open(os.path.join(OPTIONS.data, "sorts-small.json"), encoding="utf-8") as source:
        return json.load(source)


def seconds(document, sort):
    """n -> seconds of each size of a sort in the JSON, by hand."""
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    found = {}
    for benchmark in document["benchmarks"]:
        parts = benchmark["name"].split("/")
        if parts[0] == sort and parts[1] == "grades" and len(parts) == 3:
            found[int(parts[2])] = benchmark["real_time"] * unit[benchmark["time_unit"]]
    return found


def plotted(svg):
    """title -> the vertices of its line, and every text of the picture."""
    root = ElementTree.fromstring(svg)
    lines = {}
    for group in root.iter(f"{SVG}g"):
        title = group.find(f"{SVG}title")
        # An opaque key is drawn again over the plot: its samples come last.
        if (title is not None and (group.get("id") or "").startswith("gnuplot_plot_")
                and title.text not in lines):
            steps = " ".join(path.get("d") for path in group.iter(f"{SVG}path"))
            steps = steps.replace("M", " ").replace("L", " ").split()
            lines[title.text] = [tuple(float(v) for v in step.split(",")) for step in steps]
    texts = [" ".join("".join(t.itertext()).split()) for t in root.iter(f"{SVG}text")]
    return lines, texts


class SortPlot(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="sort-plot-test-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.picture = os.path.join(self.directory, "sorts.svg")

    def run_script(self, document):
        source = os.path.join(self.directory, "results.json")
        with open(source, "w", encoding="utf-8") as out:
            out.write(document if isinstance(document, str) else json.dumps(document))
        return source, subprocess.run(
            [sys.executable, OPTIONS.script, "--json", source, "--output", self.picture],
            capture_output=True, text=True)

    def testDrawsTheKeptResults(self):
        document = kept()
        _, done = self.run_script(document)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        with open(self.picture, encoding="utf-8") as drawn:
            lines, texts = plotted(drawn.read())
        guides = {"c n log n, above heapsort": "heapsort", "c n², above bubblesort": "bubblesort"}
        self.assertEqual(sorted(lines), sorted(["heapsort", "std::sort", "bubblesort"]
                                               + list(guides)))
        # Every point of the JSON where a log-log plot puts it: one scale for
        # all the times, one for all the sizes.
        x_scales, y_scales = set(), set()
        points = []
        for sort, title in (("heapsort", "heapsort"), ("std_sort", "std::sort"),
                            ("bubblesort", "bubblesort")):
            times = sorted(seconds(document, sort).items())
            self.assertEqual(len(lines[title]), len(times), title)
            points += [(math.log(n), math.log(t), x, y)
                       for (n, t), (x, y) in zip(times, lines[title])]
        first = points[0]
        for n, t, x, y in points[1:]:
            if n != first[0]:
                x_scales.add(round((x - first[2]) / (n - first[0]), 0))
            y_scales.add(round((y - first[3]) / (t - first[1]), 0))
        self.assertEqual(len(x_scales), 1, x_scales)
        self.assertEqual(len(y_scales), 1, y_scales)
        x_scale, y_scale = x_scales.pop(), y_scales.pop()
        self.assertLess(y_scale, 0, "longer times must be higher up")
        # The guides: n² with twice the slope of n; each above every point of
        # the sort it bounds, apart from its line (a point is drawn some 8
        # px wide) and beside it: twice the tightest point's time.
        square = lines["c n², above bubblesort"]
        slope = (square[-1][1] - square[0][1]) / (square[-1][0] - square[0][0])
        self.assertAlmostEqual(slope / (y_scale / x_scale), 2, delta=0.02)
        for guide, sort in guides.items():
            gaps = []
            for x, y in lines[sort]:
                left = max((p for p in lines[guide] if p[0] <= x), key=lambda p: p[0])
                right = min((p for p in lines[guide] if p[0] >= x), key=lambda p: p[0])
                along = (x - left[0]) / (right[0] - left[0]) if right[0] != left[0] else 0
                gaps.append(y - (left[1] + along * (right[1] - left[1])))
            self.assertGreater(min(gaps), 10, f"{guide} hides under {sort}: {gaps}")
            self.assertAlmostEqual(min(gaps), -y_scale * math.log(2), delta=1.0, msg=guide)
        self.assertTrue(any("bubble sort stops at n = 16,000" in t for t in texts), texts)
        # The label's reach is a ratio, true of any machine; the axis's times
        # are true of one, which the title names as the JSON's context does.
        largest = max(n for sort in ("heapsort", "std_sort", "bubblesort")
                      for n in seconds(document, sort))
        reach = (largest / max(seconds(document, "bubblesort")))**2
        self.assertIn(f"n = {largest:,} at {reach:,.0f} times its time there", texts)
        context = document["context"]
        self.assertIn(f"{context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz, load average "
                      f"{context['load_avg'][0]:.1f}, {context['date'][:10]}", texts)
        self.assertEqual([t for t in texts if re.search(r"\d\s*(s|ms|µs|ns)\b", t)], [])

    def testSaysWhenTheJsonNamesNoMachine(self):
        document = kept()
        del document["context"]
        _, done = self.run_script(document)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.picture, encoding="utf-8") as drawn:
            _, texts = plotted(drawn.read())
        self.assertIn("machine, load and date not recorded in the JSON", texts)

    def testRefusesJsonWithoutTheSorts(self):
        document = kept()
        without_bubblesort = copy.deepcopy(document)
        without_bubblesort["benchmarks"] = [b for b in document["benchmarks"]
                                            if not b["name"].startswith("bubblesort/")]
        one_size = copy.deepcopy(document)
        one_size["benchmarks"] = [b for b in document["benchmarks"]
                                  if not b["name"].startswith("std_sort/grades/1")
                                  or b["name"] == "std_sort/grades/1000"]
        failed = copy.deepcopy(document)
        failed["benchmarks"][0].update(error_occurred=True,
                                       error_message="the output is not sorted")
        cases = [
            ("without the bubble sort", without_bubblesort, "0 sizes of bubblesort/grades"),
            ("one size of std::sort", one_size, "1 sizes of std_sort/grades"),
            ("a benchmark that failed", failed, "the output is not sorted"),
            ("no benchmarks", {"context": document["context"]}, "no list of benchmarks"),
            ("not JSON", '{"benchmarks": [', "not JSON"),
            ("empty", "", "not JSON"),
        ]
        for name, document, message in cases:
            with self.subTest(name):
                # A picture left by one case is that case's fault alone.
                for left in os.listdir(self.directory):
                    os.unlink(os.path.join(self.directory, left))
                source, done = self.run_script(document)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"bench/sorts: {source}: "), done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(self.directory), ["results.json"],
                                 "a picture or a part of one was left")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--data", required=True)
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.script = os.path.abspath(OPTIONS.script)
    OPTIONS.data = os.path.abspath(OPTIONS.data)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
