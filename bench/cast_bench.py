"""Lazy casts read into NumPy, beside NumPy's `astype` of the same data.

    make bench-python      (or: python3 bench/cast_bench.py)

Over 2^24-element contiguous arrays: the cast read with `.numpy()` into a
fresh array and with `out=` into a preallocated one, against `astype` (fresh)
and `np.copyto(out, data, casting="unsafe")` (into `out`). Then the same casts
over a compact input beside the full read of that compact array alone. Rows
alternate the two sides and print medians of the times and of the per-pair
ratio (voq / reference; below 1 is faster), which a loaded machine disturbs
far less than separate timings. Everything runs on one thread.
"""

import statistics
import time

import numpy as np

import voq

N = 1 << 24
PAIRS = 7
CASTS = [("f8", "f4"), ("f4", "f8"), ("i4", "f8"), ("f8", "i4"), ("f4", "f2"), ("u1", "f4")]


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def side_by_side(ours, reference):
    pairs = [(timed(ours), timed(reference)) for _ in range(PAIRS)]
    a = statistics.median(p[0] for p in pairs)
    b = statistics.median(p[1] for p in pairs)
    ratio = statistics.median(p[0] / p[1] for p in pairs)
    return a, b, ratio


def source_data(dtype):
    rng = np.random.default_rng(0)
    return (rng.standard_normal(N) * 1000).astype(dtype)


def main():
    print(f"{'cast':<10} {'read':<6} {'voq ms':>8} {'numpy ms':>9} {'ratio':>6}")
    for source, target in CASTS:
        data = source_data(source)
        lazy = voq.asarray(data).cast(target)
        out = np.empty(N, target)
        rows = [
            ("fresh", lambda: lazy.numpy(), lambda: data.astype(target)),
            ("out=", lambda: lazy.numpy(out=out),
             lambda: np.copyto(out, data, casting="unsafe")),
        ]
        for label, ours, reference in rows:
            a, b, ratio = side_by_side(ours, reference)
            print(f"{source}->{target:<5} {label:<6} {a * 1e3:8.1f} {b * 1e3:9.1f} {ratio:6.2f}")

    print()
    print(f"{'cast over compact':<20} {'cast ms':>8} {'read ms':>8} {'ratio':>6}")
    for source, target in CASTS:
        compact = voq.compact(np.cumsum(source_data(source) > 0).astype(source))
        lazy = compact.cast(target)
        out = np.empty(N, target)
        whole = np.empty(N, source)
        a, b, ratio = side_by_side(lambda: lazy.numpy(out=out), lambda: compact.numpy(out=whole))
        print(f"{source + '->' + target:<20} {a * 1e3:8.1f} {b * 1e3:8.1f} {ratio:6.2f}")


if __name__ == "__main__":
    main()
