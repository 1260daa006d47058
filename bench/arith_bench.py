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
`((asarray(a) * 2 + 1) - 3)`, `a * 2.0`, `a + b`, `a < b`, a cast, `sum`,
`max` and `argmax` at 10 elements and at 2^14, each beside NumPy and numexpr
(microseconds per call), and a few views and reductions of 128 x 128.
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
    """Fixed per-call costs: each operation built and read in one call, at 10
    elements and at 2^14, beside NumPy and numexpr (one thread). The chain row
    also wraps its input per call (`asarray` included); the other rows start
    from arrays wrapped once."""
    calls = 2000
    print(f"\nsmall reads, us per call (median of {RUNS} runs of {calls} calls)")
    print(f"  {'case':<30} {'voq':>7} {'numpy':>7} {'numexpr':>8} {'voq/numpy':>9}")
    rng = np.random.default_rng(0)

    def repeated(function):
        def run():
            for _ in range(calls):
                function()
        return run

    for n in (10, 1 << 14):
        a, b = rng.random(n), rng.random(n)
        A, B = voq.asarray(a), voq.asarray(b)
        local = {"a": a, "b": b}
        # (label, voq, numpy, numexpr expression or None)
        cases = [
            ("((a * 2 + 1) - 3)", lambda: ((voq.asarray(a) * 2 + 1) - 3).numpy(),
             lambda: (a * 2 + 1) - 3, "(a * 2 + 1) - 3"),
            ("a * 2.0", lambda: (A * 2.0).numpy(), lambda: a * 2.0, "a * 2.0"),
            ("a + b", lambda: (A + B).numpy(), lambda: a + b, "a + b"),
            ("a < b", lambda: (A < B).numpy(), lambda: a < b, "a < b"),
            ("cast f32", lambda: voq.cast(A, np.float32).numpy(),
             lambda: a.astype(np.float32), None),
            ("sum(a).item()", lambda: voq.sum(A).item(), lambda: a.sum().item(), "sum(a)"),
            ("max(a).item()", lambda: voq.max(A).item(), lambda: a.max().item(), "max(a)"),
            ("argmax(a).item()", lambda: voq.argmax(A).item(), lambda: a.argmax().item(), None),
        ]
        size = "10" if n == 10 else "2^14"
        for label, lazy, eager, expression in cases:
            functions = [repeated(lazy), repeated(eager)]
            if numexpr is not None and expression is not None:
                functions.append(repeated(
                    lambda: numexpr.evaluate(expression, local_dict=local)))
            figures = [ms * 1e3 / calls for ms in medians(functions)]
            ne = f"{figures[2]:8.2f}" if len(figures) > 2 else f"{'-':>8}"
            print(f"  {label + ', ' + size:<30} {figures[0]:7.2f} {figures[1]:7.2f} {ne} "
                  f"{figures[0] / figures[1]:9.2f}")
    rng = np.random.default_rng(0)
    m = rng.random((128, 128))
    for label, lazy, eager in (
        ("sum(m, 1), 128 x 128", lambda: voq.sum(voq.asarray(m), 1).numpy(), lambda: m.sum(1)),
        ("reshape (128, 128), 2^14",
         lambda: voq.asarray(m.reshape(-1)).reshape((128, 128)).numpy(),
         lambda: m.reshape(-1).reshape(128, 128).copy()),
        ("m.T, 128 x 128", lambda: voq.asarray(m).T.numpy(), lambda: m.T.copy()),
    ):
        voq_ms, numpy_ms = medians([repeated(lazy), repeated(eager)])
        print(f"  {label:<30} {voq_ms * 1e3 / calls:7.2f} {numpy_ms * 1e3 / calls:7.2f} "
              f"{'-':>8} {voq_ms / numpy_ms:9.2f}")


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
