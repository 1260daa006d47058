"""Full reads of lazy bit operations and maximum/minimum over in-memory
arrays of 2^24 elements, beside NumPy computing the same into a new array,
and numexpr on one thread where it has the operation (its rows are skipped
when numexpr is not installed).

    make bench-python      (or: python3 bench/bitops_bench.py)

The voq and NumPy runs alternate and the medians are printed, which a
loaded machine disturbs far less than separate timings.
"""

import statistics
import time

import numpy as np

import voq

try:
    import numexpr

    numexpr.set_num_threads(1)
except ImportError:
    numexpr = None

N = 1 << 24
RUNS = 7


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    rng = np.random.default_rng(3)
    i32 = rng.integers(-(2**31), 2**31 - 1, size=(2, N), dtype=np.int32)
    u8 = rng.integers(0, 255, size=(2, N), dtype=np.uint8)
    f32 = rng.normal(size=(2, N)).astype(np.float32)
    f64 = rng.normal(size=(2, N))
    b = rng.integers(0, 2, size=(2, N)).astype(bool)
    k32 = rng.integers(0, 32, size=N, dtype=np.int32)
    cases = [
        ("bitwise_and i32", voq.bitwise_and, np.bitwise_and, i32[0], i32[1], "a & b"),
        ("bitwise_xor u8", voq.bitwise_xor, np.bitwise_xor, u8[0], u8[1], None),
        ("logical_or bool", voq.logical_or, np.logical_or, b[0], b[1], "a | b"),
        ("left_shift i32", voq.bitwise_left_shift, np.left_shift, i32[0], k32, "a << b"),
        ("right_shift i32", voq.bitwise_right_shift, np.right_shift, i32[0], k32, "a >> b"),
        ("maximum i32", voq.maximum, np.maximum, i32[0], i32[1], None),
        ("maximum f32", voq.maximum, np.maximum, f32[0], f32[1], None),
        ("minimum f64", voq.minimum, np.minimum, f64[0], f64[1], None),
    ]
    print(f"{'operation':<18} {'voq ms':>8} {'numpy ms':>9} {'ratio':>6} {'numexpr ms':>11}")
    for name, voq_function, numpy_function, a, b_operand, expression in cases:
        va, vb = voq.asarray(a), voq.asarray(b_operand)
        voq_times, numpy_times, ratios = [], [], []
        for _ in range(RUNS):
            v = timed(lambda: voq_function(va, vb).numpy())
            n = timed(lambda: numpy_function(a, b_operand))
            voq_times.append(v)
            numpy_times.append(n)
            ratios.append(v / n)
        numexpr_text = "-"
        if numexpr is not None and expression is not None:
            env = {"a": a, "b": b_operand}
            numexpr_ms = statistics.median(
                timed(lambda: numexpr.evaluate(expression, local_dict=env)) for _ in range(RUNS))
            numexpr_text = f"{numexpr_ms * 1e3:.1f}"
        print(f"{name:<18} {statistics.median(voq_times) * 1e3:8.1f} "
              f"{statistics.median(numpy_times) * 1e3:9.1f} {statistics.median(ratios):6.2f} "
              f"{numexpr_text:>11}")


if __name__ == "__main__":
    main()
