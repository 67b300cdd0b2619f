#!/usr/bin/env python3
"""scripts/absolute-times against prose that quotes times and prose that must pass.

Usage: absolute_times_test.py --script scripts/absolute-times [unittest arguments]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

# (name, Markdown, the figures that must be reported)
CASES = [
    ("SecondsAndARange", "It takes 3.2 s here, 67 to 72 s on 15 CPUs.\n", ["3.2 s", "67 to 72 s"]),
    ("OtherUnits", "20.7 ms a lookup, about 5 minutes in all, 2 hours, 36.8ms, 40 ns.\n",
     ["20.7 ms", "5 minutes", "2 hours", "36.8ms", "40 ns"]),
    ("ThousandsAndDashes", "1,064 ms at 16,000; 87-97 s before.\n", ["1,064 ms", "87-97 s"]),
    ("TwoLines", "fine\nthen 1 second\n", ["1 second"]),
    ("Settings", "Each runs for 15 seconds; a 600 s timeout; a 5 s limit.\n", []),
    ("Code", "```\ntime build/student_rank  # 3.2 s\n```\nRun `sleep 2s` first.\n", []),
    ("NoUnit", "10^6 students, 3 rounds, 1.5·10^8 calls, 0.84x, 5 steps, 12 sift calls.\n", []),
    ("AfterAFence", "```\n1 s\n```\nbut 2 s here\n", ["2 s"]),
]


def run(text):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "README.md")
        with open(path, "w", encoding="utf-8") as markdown:
            markdown.write(text)
        done = subprocess.run([SCRIPT, path], capture_output=True, text=True, check=False)
    return done


class AbsoluteTimes(unittest.TestCase):
    def testReportsTimesInProseAndPassesTheRest(self):
        for name, text, figures in CASES:
            with self.subTest(name):
                done = run(text)
                reported = [line.split('"')[1] for line in done.stderr.splitlines()]
                self.assertEqual(reported, figures, done.stderr)
                self.assertEqual(done.returncode, 1 if figures else 0, done.stderr)

    def testNamesTheLine(self):
        done = run("one\n\ntakes 4.6 s\n")
        self.assertRegex(done.stderr, r"README\.md:3: \"4\.6 s\" is an absolute time")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    options, rest = parser.parse_known_args()
    SCRIPT = os.path.abspath(options.script)
    unittest.main(argv=[sys.argv[0]] + rest)
