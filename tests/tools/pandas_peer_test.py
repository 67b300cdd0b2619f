#!/usr/bin/env python3
"""Tests of the pandas peer: bench/pandas_rank.py gives the program's ranks, as
int32, and bench/pandas_peer runs it in both of numpy's huge-page settings and
takes the faster as the peer. They run pandas with the interpreter that
bench/pandas_peer finds, and skip themselves without one: the test suite does
not need pandas (Debian: python3-pandas).

tests/tools/pandas_peer_test.py --peer bench/pandas_peer --program build/student_rank [unittest arguments]
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess
import sys
import unittest
import unittest.mock

OPTIONS = None


def load(path, name):
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


# Ranks a table of two columns, a column and its reverse, with the peer's
# ranks_of; prints the result's column types and its columns, as JSON.
RANK = """
import json, sys
import numpy, pandas
sys.path.insert(0, sys.argv[1])
from pandas_rank import ranks_of
column = json.loads(sys.argv[2])
table = pandas.DataFrame({0: numpy.array(column, dtype=numpy.int32),
                          1: numpy.array(column[::-1], dtype=numpy.int32)})
ranks = ranks_of(table)
print(json.dumps([[str(t) for t in ranks.dtypes], ranks[0].tolist(), ranks[1].tolist()]))
"""


def python_with_pandas():
    """The interpreter that bench/pandas_peer would run the peer with, or None."""
    if OPTIONS is None:
        return None
    return load(OPTIONS.peer, "pandas_peer").python_with_pandas()


class PandasPeer(unittest.TestCase):
    def setUp(self):
        self.python = python_with_pandas()
        if self.python is None:
            self.skipTest("no python3 with pandas (Debian: python3-pandas)")

    def testRanksAsTheProgramDoesAsInt32(self):
        # (column, its ranks): ties share the best rank and the next skips.
        cases = [([20, 15, 15, 9], [1, 2, 2, 4]), ([7, 7, 7], [1, 1, 1]),
                 ([1, 20], [2, 1]), ([5], [1])]
        for column, expected in cases:
            with self.subTest(column=column):
                done = subprocess.run([self.python, "-c", RANK, os.path.dirname(OPTIONS.peer),
                                       json.dumps(column)], capture_output=True, text=True,
                                      check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                types, first, second = json.loads(done.stdout)
                self.assertEqual(types, ["int32", "int32"])
                self.assertEqual(first, expected)
                self.assertEqual(second, expected[::-1])

    def testNamesTheFasterHugePageSettingAsThePeer(self):
        # The peer's default setting is numpy's own, whatever this
        # environment says.
        environment = dict(os.environ, NUMPY_MADVISE_HUGEPAGE="1")
        with unittest.mock.patch.dict(os.environ, environment):
            peer = load(OPTIONS.peer, "pandas_peer")
            settings = {name: peer.peer_environment(value) for name, value in peer.SETTINGS}
        self.assertNotIn("NUMPY_MADVISE_HUGEPAGE", settings["numpy default"])
        self.assertEqual(settings["NUMPY_MADVISE_HUGEPAGE=0"]["NUMPY_MADVISE_HUGEPAGE"], "0")
        done = subprocess.run([sys.executable, OPTIONS.peer, "--program", OPTIONS.program,
                               "--runs", "1", "--sizes", "1000"], capture_output=True,
                              text=True, env=environment, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        line = next((l for l in done.stdout.splitlines() if l.startswith("S=")), None)
        self.assertIsNotNone(line, done.stdout)
        medians = dict(re.findall(r"(numpy default|NUMPY_MADVISE_HUGEPAGE=0) ([0-9.]+) s", line))
        self.assertEqual(sorted(medians), ["NUMPY_MADVISE_HUGEPAGE=0", "numpy default"], line)
        faster = min(medians, key=lambda name: float(medians[name]))
        self.assertIn(f"faster: {faster};", line)
        ours = float(re.search(r"student_rank median ([0-9.]+) s", line).group(1))
        ratio = float(re.search(r"ratio ([0-9.]+)x", line).group(1))
        self.assertAlmostEqual(ratio, ours / float(medians[faster]), delta=0.01)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--program", required=True)
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.peer = os.path.abspath(OPTIONS.peer)
    OPTIONS.program = os.path.abspath(OPTIONS.program)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
