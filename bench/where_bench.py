"""`where` over 2^24 f64 in memory, with a scalar, a broadcast column and
three arrays, beside NumPy's `np.where` and numexpr on one thread (its
column is skipped when numexpr is not installed).

    make bench-python      (or: python3 bench/where_bench.py)

Every column makes a new result array, as `np.where` does: voq reads the
lazy selection with `numpy()`, numexpr evaluates without `out`. The timings
of a row run alternately and are printed as medians, with the median of the
per-round ratio, which a loaded machine disturbs far less than separate
timings. The conditions are random signs, so no branch predicts them.
"""

import time

import numpy as np

import voq

SIDE = 1 << 12  # the arrays are SIDE x SIDE = 2^24 elements
ROUNDS = 11


def medians(functions):
    """Median time of each function, run in turn ROUNDS times, and the median
    ratio of each to the first."""
    times = [[] for _ in functions]
    for _ in range(ROUNDS):
        for k, function in enumerate(functions):
            start = time.perf_counter()
            function()
            times[k].append(time.perf_counter() - start)
    ratios = [float(np.median(np.array(t) / np.array(times[0]))) for t in times]
    return [float(np.median(t)) for t in times], ratios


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

    rows = [
        (
            "where(a > 0, a, 0)",
            lambda: voq.where(va > 0, va, 0.0).numpy(),
            lambda: np.where(a > 0, a, 0.0),
            "where(a > 0, a, 0.0)",
        ),
        (
            "where(a > 0, a, col)",
            lambda: voq.where(va > 0, va, column).numpy(),
            lambda: np.where(a > 0, a, column),
            "where(a > 0, a, column)",
        ),
        (
            "where(m, a, b)",
            lambda: voq.where(vm, va, vb).numpy(),
            lambda: np.where(m, a, b),
            "where(m, a, b)",
        ),
    ]
    for name, voq_read, numpy_op, _ in rows:
        assert np.array_equal(voq_read(), numpy_op()), name

    header = f"{'2^24 f64':<22} {'voq ms':>8} {'numpy ms':>9} {'ratio':>6}"
    print(header + (f" {'numexpr ms':>11} {'ratio':>6}" if numexpr else ""))
    for name, voq_read, numpy_op, expression in rows:
        functions = [voq_read, numpy_op]
        if numexpr:
            functions.append(lambda e=expression: numexpr.evaluate(e, local_dict=names))
        times, ratios = medians(functions)
        line = f"{name:<22} {times[0] * 1e3:8.2f} {times[1] * 1e3:9.2f} {1 / ratios[1]:6.2f}"
        if numexpr:
            line += f" {times[2] * 1e3:11.2f} {1 / ratios[2]:6.2f}"
        print(line)
    print("ratio: voq time / other time (median of rounds; below 1 is faster)")


if __name__ == "__main__":
    main()
