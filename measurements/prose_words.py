#!/usr/bin/env python3
"""prose_words.py FILE...: the words of each Markdown file's prose: its
lines outside fenced code blocks and tables (lines that start with |), the
headings, list items and the image's text included; `inline code` counts
as words. Also the count with the tables' cells, for comparison."""
import re
import sys

for path in sys.argv[1:]:
    prose = cells = 0
    fenced = False
    for line in open(path, encoding="utf-8"):
        if re.match(r"\s*(```|~~~)", line):
            fenced = not fenced
            continue
        if fenced:
            continue
        words = len(line.replace("|", " ").split())
        if line.lstrip().startswith("|"):
            cells += words
        else:
            prose += words
    print(f"{path}: {prose} words of prose, {prose + cells} with the tables")
