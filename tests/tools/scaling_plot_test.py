#!/usr/bin/env python3
"""Tests of the picture that bench/scaling draws from the runs it keeps, on a
small kept JSON of its own (tests/tools/data/scaling-small.json: `bench/scaling
--max-students 100000 --runs 1`). The picture is drawn as SVG and read back.

tests/scaling_plot_test.py --script bench/scaling --data tests/tools/data [unittest arguments]
"""

import argparse
import importlib.machinery
import importlib.util
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

OPTIONS = None
SVG = "{http://www.w3.org/2000/svg}"


def plotted(svg):
    """title -> the vertices of its line, the key's sample left out."""
    lines = {}
    for group in ElementTree.fromstring(svg).iter(f"{SVG}g"):
        title = group.find(f"{SVG}title")
        if title is None or not (group.get("id") or "").startswith("gnuplot_plot_"):
            continue
        paths = []
        for path in group.iter(f"{SVG}path"):
            paths += [p for p in path.get("d").split("M") if p.strip()]
        # The key's sample is drawn first, in the line's own path.
        vertices = []
        for part in paths[1:]:
            vertices += [tuple(float(v) for v in step.split(","))
                         for step in part.replace("L", " ").split()]
        lines[title.text] = vertices
    return lines


def styles(svg):
    """title -> (stroke colour, dash pattern, y of the key's sample) of each
    titled line."""
    found = {}
    for group in ElementTree.fromstring(svg).iter(f"{SVG}g"):
        title = group.find(f"{SVG}title")
        if title is None or not (group.get("id") or "").startswith("gnuplot_plot_"):
            continue
        path = next(group.iter(f"{SVG}path"), None)
        if path is None:
            continue
        sample = path.get("d").split("M")[1].replace("L", " ").split()[0]
        found[title.text] = (path.get("stroke"), path.get("stroke-dasharray"),
                             float(sample.split(",")[1]))
    return found


class ScalingPlot(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="scaling-plot-test-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.picture = os.path.join(self.directory, "scaling.svg")

    def draw(self, source):
        return subprocess.run([sys.executable, OPTIONS.script, "--json", source, "--output",
                               self.picture], capture_output=True, text=True)

    def testDrawsThePeakMemoryOfTheKeptRuns(self):
        source = os.path.join(OPTIONS.data, "scaling-small.json")
        with open(source, encoding="utf-8") as kept:
            rows = json.load(kept)["rows"]
        done = self.draw(source)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.picture, encoding="utf-8") as drawn:
            lines = plotted(drawn.read())
        floor = lines["data floor: both tables of ints and their row pointers"]
        # One log-log scale for every memory point of the JSON, which puts
        # the data floor's line, 2·S·10·4 + 2·S·8 bytes, where it is drawn.
        points = []
        for debug in (0, 1):
            runs = sorted((r["students"], r["peak"]) for r in rows if r["debug"] == debug)
            drawn = lines[f"D = {debug}, peak memory"]
            self.assertEqual(len(drawn), len(runs), debug)
            points += [(math.log(s), math.log(peak / 2**20), x, y)
                       for (s, peak), (x, y) in zip(runs, drawn)]
        (s0, m0, x0, y0), (s1, m1, x1, y1) = points[0], points[-1]
        x_scale, y_scale = (x1 - x0) / (s1 - s0), (y1 - y0) / (m1 - m0)
        self.assertLess(y_scale, 0, "more memory must be higher up")

        def at(students, mebibytes):
            return (x0 + x_scale * (math.log(students) - s0),
                    y0 + y_scale * (math.log(mebibytes) - m0))

        for s, m, x, y in points:
            self.assertAlmostEqual(x, at(math.exp(s), 1)[0], delta=0.5)
            self.assertAlmostEqual(y, at(1, math.exp(m))[1], delta=0.5)
        for x, y in floor[::20]:
            students = math.exp(s0 + (x - x0) / x_scale)
            floor_y = at(students, (2 * students * 10 * 4 + 2 * students * 8) / 2**20)[1]
            self.assertAlmostEqual(y, floor_y, delta=1.0)
        # The time of the same runs stands beside it.
        self.assertEqual(len(lines["D = 0, no printing"]),
                         len([r for r in rows if r["debug"] == 0]))

    def testTellsThePrintedAndSilentRunsApartAndShowsTheirSpread(self):
        # The kept runs, given middle halves of 2 % to 30 % of their medians.
        with open(os.path.join(OPTIONS.data, "scaling-small.json"), encoding="utf-8") as kept:
            document = json.load(kept)
        shares = {}
        for n, row in enumerate(document["rows"]):
            share = (2, 30, 10, 5, 20, 15)[n % 6] / 100
            row["q1"], row["q3"] = row["seconds"] * (1 - share / 2), row["seconds"] * (1 + share / 2)
            shares[(row["debug"], row["students"])] = 100 * share
        source = os.path.join(self.directory, "spread.json")
        with open(source, "w", encoding="utf-8") as out:
            json.dump(document, out)
        done = self.draw(source)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        with open(self.picture, encoding="utf-8") as drawn:
            svg = drawn.read()
        lines, style = plotted(svg), styles(svg)
        panels = {"time": ("D = 0, no printing", "D = 1, both tables to /dev/null"),
                  "spread": ("D = 0, spread", "D = 1, spread"),
                  "memory": ("D = 0, peak memory", "D = 1, peak memory")}
        for panel, (silent, printed) in panels.items():
            with self.subTest(panel=panel):
                # Another colour and another dash pattern for the printed runs.
                self.assertNotEqual(style[silent][0], style[printed][0])
                self.assertNotEqual(style[silent][1], style[printed][1])
                # The key below every point of its panel's curves (y grows
                # down the page).
                lowest = max(y for title in (silent, printed) for _, y in lines[title])
                self.assertGreater(min(style[silent][2], style[printed][2]), lowest)
        # The spread on a linear scale: each point where its share puts it.
        points = []
        for debug, title in enumerate(panels["spread"]):
            runs = sorted(s for d, s in shares if d == debug)
            self.assertEqual(len(lines[title]), len(runs), title)
            points += [(shares[(debug, s)], y) for s, (_, y) in zip(runs, lines[title])]
        (share0, y0), (share1, y1) = min(points), max(points)
        self.assertLess(y1, y0, "a wider spread must be higher up")
        for share, y in points:
            self.assertAlmostEqual(y, y0 + (y1 - y0) * (share - share0) / (share1 - share0),
                                   delta=0.5)

    def testNamesTheSizesWhereThePrintedAndSilentRunsOverlap(self):
        # The page must not give the order of two medians as a result where
        # the middle halves of their runs overlap: at small sizes that order
        # is the noise of the process start.
        loader = importlib.machinery.SourceFileLoader("scaling", OPTIONS.script)
        scaling = importlib.util.module_from_spec(
            importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(scaling)

        def row(students, debug, q1, median, q3):
            return {"students": students, "debug": debug, "seconds": median, "q1": q1,
                    "q3": q3, "peak": 1}

        rows = [row(1000, 0, 0.008, 0.010, 0.011), row(1000, 1, 0.007, 0.0095, 0.012),
                row(10**6, 0, 0.85, 0.86, 0.90), row(10**6, 1, 0.95, 0.99, 1.10),
                row(10**7, 0, 9.0, 9.4, 9.5), row(10**7, 1, 9.5, 12.1, 13.0),
                # Kept before the quartiles were: the medians alone.
                {"students": 10**4, "debug": 0, "seconds": 0.017, "peak": 1},
                {"students": 10**4, "debug": 1, "seconds": 0.021, "peak": 1}]
        self.assertEqual(scaling.overlapping(rows), [1000, 10**7])

    def testRefusesAJsonWithoutRuns(self):
        for name, text in (("no rows", '{"grades": 10}'), ("not JSON", "{"),
                           ("a row without its peak", '{"rows": [{"students": 1000, '
                            '"debug": 0, "seconds": 0.1}]}')):
            with self.subTest(name):
                source = os.path.join(self.directory, "runs.json")
                with open(source, "w", encoding="utf-8") as out:
                    out.write(text)
                done = self.draw(source)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"bench/scaling: {source}: "),
                                done.stderr)
                self.assertFalse(os.path.exists(self.picture))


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
