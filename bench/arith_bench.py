"""Lazy arithmetic chains beside NumPy's eager expressions and numexpr.

    make bench-python      (or: python3 bench/arith_bench.py)

`a * b + c` and `(a - b) * (a + b) / c` over three 2^24-element arrays (f64,
then f32): voq over NumPy arrays wrapped without copying and over `Compact`
arrays, read into a fresh array with `.numpy()` and into a preallocated one
with `out=`; NumPy's eager expression; numexpr's `evaluate` with one thread
(fresh and with `out=`; the rows are skipped when numexpr is not installed).
The compact rows stand beside the full reads of their three inputs alone.
Then `a + 1` and `a / b` for i32, f16 and Complex<f64>; `x * 2.0 + 1.0`
over the transpose of a C-ordered (1024, n) f64 array (a Fortran-ordered
input) and over `permute_dims` of the C-ordered array, beside NumPy and
numexpr on the same transposed array; and small reads: building and reading
`((asarray(s) * 2 + 1) - 3)` and `sum(asarray(s)).item()` for 10 elements,
and a few operations at 2^14 elements, each beside NumPy (microseconds).
Figures are medians of alternating runs, which a loaded machine disturbs
less than best-ofs.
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


def non_c_ordered():
    print(f"\nx * 2.0 + 1.0 over a transposed (1024, n) f64 array, ms (median of {RUNS})")
    print(f"  {'n':<6} {'voq .T':>8} {'permute':>8} {'numpy':>8} {'numexpr':>8} {'voq/numpy':>9}")
    rng = np.random.default_rng(0)
    for log2 in (10, 14):
        c_ordered = rng.random((1024, 1 << log2))
        transposed = c_ordered.T
        fortran = voq.asarray(transposed)
        permuted = voq.permute_dims(voq.asarray(c_ordered), (1, 0))
        functions = [
            lambda: (fortran * 2.0 + 1.0).numpy(),
            lambda: (permuted * 2.0 + 1.0).numpy(),
            lambda: transposed * 2.0 + 1.0,
        ]
        if numexpr is not None:
            functions.append(
                lambda: numexpr.evaluate("x * 2.0 + 1.0", local_dict={"x": transposed}))
        figures = medians(functions)
        ne = f"{figures[3]:8.2f}" if numexpr is not None else f"{'-':>8}"
        print(f"  2^{log2 + 10:<4} {figures[0]:8.2f} {figures[1]:8.2f} {figures[2]:8.2f} {ne} "
              f"{figures[0] / figures[2]:9.2f}")


def small_reads():
    print("\nsmall reads, us (median of 9 runs of 2000 calls)")
    print(f"  {'case':<34} {'voq':>8} {'numpy':>8} {'ratio':>6}")
    rng = np.random.default_rng(0)
    s = np.arange(10.0)
    a, b = rng.random(1 << 14), rng.random(1 << 14)
    m = a.reshape(128, 128)
    cases = [
        ("((s * 2 + 1) - 3), 10 elements", lambda: ((voq.asarray(s) * 2 + 1) - 3).numpy(),
         lambda: (s * 2 + 1) - 3),
        ("sum(s).item(), 10 elements", lambda: voq.sum(voq.asarray(s)).item(),
         lambda: s.sum().item()),
        ("a + b, 2^14", lambda: (voq.asarray(a) + voq.asarray(b)).numpy(), lambda: a + b),
        ("a * 2.0, 2^14", lambda: (voq.asarray(a) * 2.0).numpy(), lambda: a * 2.0),
        ("a < b, 2^14", lambda: (voq.asarray(a) < voq.asarray(b)).numpy(), lambda: a < b),
        ("sum(a).item(), 2^14", lambda: voq.sum(voq.asarray(a)).item(), lambda: a.sum().item()),
        ("sum(m, 1), 128 x 128", lambda: voq.sum(voq.asarray(m), 1).numpy(), lambda: m.sum(1)),
        ("reshape (128, 128), 2^14", lambda: voq.asarray(a).reshape((128, 128)).numpy(),
         lambda: a.reshape(128, 128).copy()),
        ("m.T, 128 x 128", lambda: voq.asarray(m).T.numpy(), lambda: m.T.copy()),
    ]
    calls = 2000

    def repeated(function):
        def run():
            for _ in range(calls):
                function()
        return run

    for label, lazy, eager in cases:
        voq_ms, numpy_ms = medians([repeated(lazy), repeated(eager)])
        print(f"  {label:<34} {voq_ms * 1e3 / calls:8.2f} {numpy_ms * 1e3 / calls:8.2f} "
              f"{voq_ms / numpy_ms:6.2f}")


def main():
    if numexpr is not None:
        numexpr.set_num_threads(1)
    for dtype in (np.float64, np.float32):
        chains(dtype)
    small_cases()
    non_c_ordered()
    small_reads()


if __name__ == "__main__":
    main()
