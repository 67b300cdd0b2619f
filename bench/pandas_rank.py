"""The same job as `student_rank S G 0`, in pandas: the peer that bench/pandas_peer
and bench/scaling time as a whole process.

Usage: python3 bench/pandas_rank.py S G

Draws an S x G table of random int32 grades from 1 to 20 with numpy, then
ranks every column with rank 1 for the highest grade and ties sharing the
best rank of their group, as student_rank does, and ends, as student_rank
does, with a table of int32 ranks (DataFrame.rank gives floats).
"""

import sys

import numpy
import pandas


def ranks_of(table):
    """The int32 rank of every cell among its column: 1 for the highest, ties
    sharing the best rank of their group, the next rank skipping."""
    return table.rank(method="min", ascending=False).astype(numpy.int32)


def main():
    students, grades = int(sys.argv[1]), int(sys.argv[2])
    generator = numpy.random.default_rng()
    table = pandas.DataFrame(generator.integers(1, 21, size=(students, grades), dtype=numpy.int32))
    ranks = ranks_of(table)
    # Touch the result, so that nothing could skip the ranking.
    if students > 0 and grades > 0 and ranks.iat[0, 0] < 1:
        sys.exit("pandas_rank: a rank below 1")


if __name__ == "__main__":
    main()
