"""Comparisons, isclose and where over in-memory arrays of 4M elements,
beside NumPy computing the same into a preallocated array and numexpr on one
thread (its row is skipped when numexpr is not installed).

    make bench-python      (or: python3 bench/compare_bench.py)

Each voq row reads the lazy result into a preallocated NumPy array. The
two (or three) timings of a row run alternately and are printed as medians,
with the median of the per-pair ratio, which a loaded machine disturbs far
less than separate timings.
"""

import time

import numpy as np

import voq

N = 1 << 22
PAIRS = 11


def medians(functions):
    """Median time of each function, run in turn PAIRS times, and the median
    ratio of each to the first."""
    times = [[] for _ in functions]
    for _ in range(PAIRS):
        for k, function in enumerate(functions):
            start = time.perf_counter()
            function()
            times[k].append(time.perf_counter() - start)
    ratios = [float(np.median(np.array(t) / np.array(times[0]))) for t in times]
    return [float(np.median(t)) for t in times], ratios


def dtype_rows(dtype, a, b, numexpr):
    """(name, voq read, NumPy, numexpr or None) for one dtype; numexpr has
    no f16."""
    out = np.empty(N, bool)
    chosen = np.empty(N, dtype)
    condition = a > 0
    less, equal = voq.less(a, b), voq.equal(a, b)
    select = voq.where(condition, a, b)
    ne = numexpr if numexpr and dtype != "f2" else None
    names = {"a": a, "b": b, "condition": condition}  # numexpr looks its names up here
    rows = [
        (
            f"less {dtype}",
            lambda: less.numpy(out=out),
            lambda: np.less(a, b, out=out),
            ne and (lambda: ne.evaluate("a < b", local_dict=names, out=out)),
        ),
        (
            f"equal {dtype}",
            lambda: equal.numpy(out=out),
            lambda: np.equal(a, b, out=out),
            ne and (lambda: ne.evaluate("a == b", local_dict=names, out=out)),
        ),
        (
            f"where {dtype}",
            lambda: select.numpy(out=chosen),
            lambda: np.copyto(chosen, np.where(condition, a, b)),
            ne and (lambda: ne.evaluate("where(condition, a, b)", local_dict=names, out=chosen)),
        ),
    ]
    if dtype != "i4":
        close = voq.isclose(a, b, 1e-3, 1e-3)
        rows.append(
            (
                f"isclose {dtype}",
                lambda: close.numpy(out=out),
                lambda: np.isclose(a, b, 1e-3, 1e-3),
                None,
            )
        )
    return rows


def main():
    try:
        import numexpr

        numexpr.set_num_threads(1)
    except ImportError:
        numexpr = None
    rng = np.random.default_rng(1)
    rows = []
    for dtype in ("i4", "f2", "f4", "f8"):
        rows += dtype_rows(
            dtype, rng.normal(size=N).astype(dtype), rng.normal(size=N).astype(dtype), numexpr
        )

    print_rows("4M elements", rows)


def print_rows(title, rows):
    """Times and ratios of (name, voq read, NumPy, numexpr or None) rows."""
    width = max(len(title), *(len(row[0]) for row in rows))
    header = f"{title:<{width}} {'voq ms':>8} {'numpy ms':>9} {'ratio':>6}"
    print(header + f" {'numexpr ms':>11} {'ratio':>6}")
    for name, voq_read, numpy_op, numexpr_op in rows:
        functions = [voq_read, numpy_op] + ([numexpr_op] if numexpr_op else [])
        times, ratios = medians(functions)
        line = f"{name:<{width}} {times[0] * 1e3:8.2f} {times[1] * 1e3:9.2f} {1 / ratios[1]:6.2f}"
        if numexpr_op:
            line += f" {times[2] * 1e3:11.2f} {1 / ratios[2]:6.2f}"
        print(line)
    print("ratio: voq time / other time (median of pairs)")

if __name__ == "__main__":
    main()
