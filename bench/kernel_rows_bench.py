"""Narrow-dtype kernels beside NumPy: f16 sum, product and abs, the max and
min of i16, u16 and i32, argmax of bool, casts of i64 and u64 to f16 and of
i16 to u8, argmax of a small f64 array and the max of f64 and f32, at 2^16,
2^20 and 2^24 elements where the row says so.

    make bench-python      (or: python3 bench/kernel_rows_bench.py)

Every input is a NumPy array wrapped without copying; every voq row reads its
result (`.item()` for a whole reduction, `.numpy()` otherwise) beside
NumPy's own function of the same array, on one thread. Both halves of a pair
run alternately and the medians of the times and of the per-pair ratio are
printed (ratio = voq time / NumPy time: below 1 is faster), which a loaded
machine disturbs far less than separate timings.

The kernels take the widest instruction set the processor has. To see what
a processor without AVX-512 runs, cap the level for the whole process:

    VOQ_KERNEL_ISA_MAX=avx2 python3 bench/kernel_rows_bench.py

(`baseline` caps it at SSE2). The records row of this group, a full read of
12-byte records beside python-blosc2, is in shape_views_bench.py.
"""

import statistics
import sys
import time

import numpy as np

import voq

PAIRS = 7
SIZES = (16, 20, 24)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def side_by_side(ours, reference, pairs=PAIRS):
    results = [(timed(ours), timed(reference)) for _ in range(pairs)]
    a = statistics.median(r[0] for r in results)
    b = statistics.median(r[1] for r in results)
    ratio = statistics.median(r[0] / r[1] for r in results)
    return a, b, ratio


def rows():
    """(label, log2 sizes, build(n) -> (voq call, NumPy call))."""
    rng = np.random.default_rng(0)

    def f16_data(n):
        return rng.standard_normal(n).astype(np.float16)

    def near_one_f16(n):
        # Products of values near 1 stay finite for a while, then saturate:
        # the kernel's work does not depend on the values either way.
        return (1.0 + rng.standard_normal(n) * 1e-3).astype(np.float16)

    def case(op, np_op, make, read, row=None):
        def build(n):
            data = make(n) if row is None else make(n).reshape(-1, row)
            lazy = op(voq.asarray(data))
            return getattr(lazy, read), lambda: np_op(data)
        return build

    def whole(reduce, np_reduce, make):
        return case(reduce, np_reduce, make, "item")

    def rows_of_4096(reduce, np_reduce, make):
        return case(reduce, np_reduce, make, "numpy", row=4096)

    def elementwise(op, np_op, make):
        return case(op, np_op, make, "numpy")

    def ints(dtype):
        info = np.iinfo(dtype)
        return lambda n: rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)

    def f16_range(dtype):
        # Values that f16 holds (up to 60000), as the casts of real data meet
        # them: NumPy's cast of larger ones takes its overflow path.
        low = -60000 if np.dtype(dtype).kind == "i" else 0
        return lambda n: rng.integers(low, 60000, n, dtype=dtype)

    def last_true(n):
        data = np.zeros(n, np.bool_)
        data[-1] = True
        return data

    def cast(target):
        return lambda a: a.cast(target)

    yield "f16 sum", SIZES, whole(voq.sum, np.sum, f16_data)
    yield "f16 sum(dim=1) of rows of 4096", SIZES, rows_of_4096(
        lambda a: voq.sum(a, 1), lambda d: np.sum(d, 1), f16_data)
    yield "f16 prod", (12, 20, 24), whole(voq.product, np.prod, near_one_f16)
    yield "f16 abs", SIZES, elementwise(voq.absolute, np.abs, f16_data)
    yield "i16 max", SIZES, whole(voq.max, np.max, ints(np.int16))
    yield "u16 min", SIZES, whole(voq.min, np.min, ints(np.uint16))
    yield "i32 max", SIZES, whole(voq.max, np.max, ints(np.int32))
    yield "bool argmax, last true", SIZES, whole(voq.argmax, np.argmax, last_true)
    yield "i64 -> f16", SIZES, elementwise(cast("f2"), lambda d: d.astype(np.float16),
                                           f16_range(np.int64))
    yield "u64 -> f16", SIZES, elementwise(cast("f2"), lambda d: d.astype(np.float16),
                                           f16_range(np.uint64))
    yield "i16 -> u8", SIZES, elementwise(cast("u1"), lambda d: d.astype(np.uint8),
                                          ints(np.int16))
    yield "f64 argmax", (14,), whole(voq.argmax, np.argmax, rng.standard_normal)
    yield "f64 max", (22,), whole(voq.max, np.max, rng.standard_normal)
    yield "f32 max", (22,), whole(voq.max, np.max,
                                  lambda n: rng.standard_normal(n).astype(np.float32))


def main():
    only = sys.argv[1:]
    print(f"{'row':<32} {'n':>5} {'voq ms':>9} {'numpy ms':>9} {'ratio':>6}")
    for label, sizes, build in rows():
        if only and not any(word in label for word in only):
            continue
        for log2 in sizes:
            ours, reference = build(1 << log2)
            ours()
            reference()
            pairs = PAIRS if log2 >= 20 else 5 * PAIRS
            a, b, ratio = side_by_side(ours, reference, pairs)
            print(f"{label:<32} {'2^' + str(log2):>5} {a * 1e3:9.3f} {b * 1e3:9.3f} {ratio:6.2f}")


if __name__ == "__main__":
    main()
