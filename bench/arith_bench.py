"""Lazy arithmetic chains beside NumPy's eager expressions and numexpr.

    make bench-python      (or: python3 bench/arith_bench.py)

`a * b + c` and `(a - b) * (a + b) / c` over three 2^24-element arrays (f64,
then f32): voq over NumPy arrays wrapped without copying and over `Compact`
arrays, read into a fresh array with `.numpy()` and into a preallocated one
with `out=`; NumPy's eager expression; numexpr's `evaluate` with one thread
(fresh and with `out=`; the rows are skipped when numexpr is not installed).
The compact rows stand beside the full reads of their three inputs alone.
Then `a + 1` and `a / b` for i32, f16 and Complex<f64>. Figures are medians
of alternating runs, which a loaded machine disturbs less than best-ofs.
"""

import time

import numpy as np

import voq

try:
    import numexpr
except ImportError:
    numexpr = None

N = 1 << 24
RUNS = 9
EXPRESSIONS = ("a * b + c", "(a - b) * (a + b) / c")


def medians(functions, runs=RUNS):
    """Median time of each function, the functions run in turn."""
    times = [[] for _ in functions]
    for _ in range(runs):
        for function, bucket in zip(functions, times):
            start = time.perf_counter()
            function()
            bucket.append(time.perf_counter() - start)
    return [float(np.median(bucket)) * 1e3 for bucket in times]


def smooth(n, phase, dtype):
    t = np.arange(n) / n
    return (1.5 + np.sin(40.0 * t + phase) + 0.25 * np.cos(400.0 * t)).astype(dtype)


def evaluate(expression, a, b, c):
    """The expression over any operands supporting + - * /."""
    return eval(expression, {}, {"a": a, "b": b, "c": c})


def chains(dtype):
    a, b, c = (smooth(N, k, dtype) for k in range(3))
    plain = [voq.asarray(x) for x in (a, b, c)]
    compact = [voq.compact(x) for x in (a, b, c)]
    out = np.empty(N, dtype)
    print(f"\n{np.dtype(dtype).name}, 3 x 2^24 elements, ms (median of {RUNS})")
    for expression in EXPRESSIONS:
        lazy_plain = evaluate(expression, *plain)
        lazy_compact = evaluate(expression, *compact)
        want = evaluate(expression, a, b, c)
        np.testing.assert_array_equal(lazy_plain.numpy(), want)
        np.testing.assert_array_equal(lazy_compact.numpy(), want)
        rows = {
            "numpy eager": lambda: evaluate(expression, a, b, c),
            "voq plain fresh": lambda: lazy_plain.numpy(),
            "voq plain out=": lambda: lazy_plain.numpy(out=out),
            "voq compact fresh": lambda: lazy_compact.numpy(),
            "voq compact out=": lambda: lazy_compact.numpy(out=out),
            "3 compact reads out=": lambda: [x.numpy(out=out) for x in compact],
        }
        if numexpr is not None:
            local = {"a": a, "b": b, "c": c}
            rows["numexpr fresh"] = lambda: numexpr.evaluate(expression, local_dict=local)
            rows["numexpr out="] = lambda: numexpr.evaluate(expression, local_dict=local, out=out)
        figures = dict(zip(rows, medians(list(rows.values()))))
        print(f"  {expression}")
        for name, ms in figures.items():
            print(f"    {name:<22} {ms:8.1f}")
        if numexpr is None:
            print("    (numexpr not installed: its rows are skipped)")
        else:
            print(f"    voq/numexpr fresh {figures['voq plain fresh'] / figures['numexpr fresh']:.2f}"
                  f", out= {figures['voq plain out='] / figures['numexpr out=']:.2f}")
        print(f"    voq/numpy fresh {figures['voq plain fresh'] / figures['numpy eager']:.2f}; "
              f"compact chain / 3 reads {figures['voq compact out='] / figures['3 compact reads out=']:.2f}")


def small_cases():
    print(f"\nscalar and division rows, 2^24 elements, plain inputs, ms (median of {RUNS})")
    print(f"  {'case':<22} {'voq fresh':>9} {'voq out=':>9} {'numpy':>9}")
    rng = np.random.default_rng(0)
    data = {
        "i32": (rng.integers(-1000, 1000, N, dtype=np.int32),
                rng.integers(1, 1000, N, dtype=np.int32)),
        "f16": (rng.random(N).astype(np.float16), (rng.random(N) + 0.5).astype(np.float16)),
        "Complex<f64>": (rng.random(N) + 1j * rng.random(N), rng.random(N) + 1j + 0.5),
    }
    for name, (x, y) in data.items():
        a, b = voq.asarray(x), voq.asarray(y)
        for label, lazy, eager in (
            (f"{name} a + 1", a + 1, lambda: x + 1),
            (f"{name} a / b", a / b, lambda: x / y),
        ):
            out = np.empty(N, lazy.dtype)
            fresh, into, numpy_ms = medians(
                [lambda: lazy.numpy(), lambda: lazy.numpy(out=out), eager], runs=5)
            print(f"  {label:<22} {fresh:9.1f} {into:9.1f} {numpy_ms:9.1f}")


def main():
    if numexpr is not None:
        numexpr.set_num_threads(1)
    for dtype in (np.float64, np.float32):
        chains(dtype)
    small_cases()


if __name__ == "__main__":
    main()
