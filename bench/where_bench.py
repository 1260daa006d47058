"""`where` over 2^24 f64 in memory, with a scalar, a broadcast column and
three arrays, beside NumPy's `np.where` and numexpr on one thread (its
column is skipped when numexpr is not installed).

    make bench-python      (or: python3 bench/where_bench.py)

Every column makes a new result array, as `np.where` does: voq reads the
lazy selection with `numpy()`, numexpr evaluates without `out`. The timings
of a row run alternately and are printed as medians, with the median of the
per-pair ratio, which a loaded machine disturbs far less than separate
timings. The conditions are random signs, so no branch predicts them.
"""

import numpy as np

import voq

from compare_bench import print_rows

SIDE = 1 << 12  # the arrays are SIDE x SIDE = 2^24 elements


def main():
    try:
        import numexpr

        numexpr.set_num_threads(1)
    except ImportError:
        numexpr = None
    rng = np.random.default_rng(7)
    a = rng.normal(size=(SIDE, SIDE))
    b = rng.normal(size=(SIDE, SIDE))
    m = rng.normal(size=(SIDE, SIDE)) > 0
    column = rng.normal(size=(SIDE, 1))
    va, vb, vm = voq.asarray(a), voq.asarray(b), voq.asarray(m)
    names = {"a": a, "b": b, "m": m, "column": column}  # numexpr looks its names up here

    def numexpr_op(expression):
        return numexpr and (lambda: numexpr.evaluate(expression, local_dict=names))

    rows = [
        (
            "where(a > 0, a, 0)",
            lambda: voq.where(va > 0, va, 0.0).numpy(),
            lambda: np.where(a > 0, a, 0.0),
            numexpr_op("where(a > 0, a, 0.0)"),
        ),
        (
            "where(a > 0, a, col)",
            lambda: voq.where(va > 0, va, column).numpy(),
            lambda: np.where(a > 0, a, column),
            numexpr_op("where(a > 0, a, column)"),
        ),
        (
            "where(m, a, b)",
            lambda: voq.where(vm, va, vb).numpy(),
            lambda: np.where(m, a, b),
            numexpr_op("where(m, a, b)"),
        ),
    ]
    for name, voq_read, numpy_op, _ in rows:
        assert np.array_equal(voq_read(), numpy_op()), name
    print_rows("2^24 f64", rows)


if __name__ == "__main__":
    main()
