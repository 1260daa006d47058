"""Reductions side by side: sum, mean, max, argmax and var of a 2^24-element
f64 array and of a (4096, 4096) f32 array over dim 0, dim 1 and both; max,
min and argmax of 2^24-element f16 and i64 arrays and of every second
element of a 2^25-element f64 array; sum, mean, var and max of a C-ordered
(1024, 2^14) f64 and f32 array over dim 0 and of its transpose
(Fortran-ordered) over each dim. Then partial reads of chains over keepdim
reductions of `Compact` arrays: one row of `x - mean(x, 1, keepdim=True)`
beside the same row of `x` and beside NumPy computing that row; that chain
read in bands of 64 rows beside one whole read of it and beside NumPy's
bands; a row of `var(x, 1, keepdim=True) * 2 + x` and of
`broadcast(max(x, 1, keepdim=True), (R, 8192))`, and a column of
`x - mean(x, 0, keepdim=True)` over a column-blocked array, each beside
NumPy. A read computes only the part of a reduction it needs.

    make bench-python      (or: python3 bench/reduce_bench.py)

(1) Over a NumPy array wrapped without copying, each voq reduction beside
NumPy's own function (ratio = NumPy time / voq time: the share of NumPy's
speed reached, 1.0 is equal). (2) Over a `Compact` array with default
params, each reduction beside the full read of the same array (ratio =
reduction time / full read time). Both halves of a pair run alternately and
the medians are printed, which a loaded machine disturbs far less than
separate timings. voq reads on the calling thread; NumPy's reductions are
single-threaded.
"""

import time

import numpy as np

import voq
from shape_views_bench import best

PAIRS = 5


def paired_medians(first, second, pairs=PAIRS, clock=time.perf_counter):
    a, b, ratios = [], [], []
    for _ in range(pairs):
        start = clock()
        first()
        middle = clock()
        second()
        end = clock()
        a.append(middle - start)
        b.append(end - middle)
        ratios.append(a[-1] / b[-1])
    return float(np.median(a)), float(np.median(b)), float(np.median(ratios))


OPS = {
    "sum": (voq.sum, np.sum),
    "mean": (voq.mean, np.mean),
    "max": (voq.max, np.max),
    "min": (voq.min, np.min),
    "argmax": (voq.argmax, np.argmax),
    "var": (voq.var, np.var),
}
FULL = ("sum", "mean", "max", "argmax", "var")
EXTREMES = ("max", "min", "argmax")


def cases():
    """(name, data, dim sets, ops, whether the compact half runs it)."""
    rng = np.random.default_rng(0)
    flat = rng.standard_normal(1 << 24)
    square = rng.standard_normal((4096, 4096)).astype(np.float32)
    yield "f64 2^24", flat, [(0,)], FULL, True
    yield "f32 4096^2", square, [(0,), (1,), (0, 1)], FULL, True
    yield "f16 2^24", rng.standard_normal(1 << 24).astype(np.float16), [(0,)], EXTREMES, False
    yield "i64 2^24", rng.integers(-(1 << 62), 1 << 62, 1 << 24), [(0,)], EXTREMES, False
    yield "f64 [::2]", rng.standard_normal(1 << 25)[::2], [(0,)], EXTREMES, False
    # A C-ordered array and its transpose, a Fortran-ordered input: over the
    # dim that is not innermost in memory every input row feeds every output.
    c_ordered = rng.standard_normal((1024, 1 << 14))
    for dtype in ("f64", "f32"):
        data = c_ordered if dtype == "f64" else c_ordered.astype(np.float32)
        yield f"{dtype} (1024, 2^14)", data, [(0,)], ("sum", "mean", "var", "max"), False
        yield f"{dtype} (1024, 2^14).T", data.T, [(0,), (1,)], ("sum", "mean", "var", "max"), False


def dims_text(dims):
    return "both" if len(dims) == 2 else f"dim {dims[0]}"


def main():
    print("(1) NumPy array wrapped without copying, against NumPy (numpy s / voq s)")
    print(f"{'array':19} {'op':7} {'dims':6} {'voq s':>9} {'numpy s':>9} {'ratio':>6}")
    compact_rows = []
    for name, data, dim_sets, ops, with_compact in cases():
        wrapped = voq.asarray(data)
        compact = voq.compact(data) if with_compact else None
        for op in ops:
            voq_fn, np_fn = OPS[op]
            for dims in dim_sets:
                if op == "argmax" and len(dims) > 1:
                    continue
                axis = dims[0] if op == "argmax" else dims
                dim = dims[0] if op == "argmax" else dims
                lazy = voq_fn(wrapped, dim)
                voq_s, np_s, ratio = paired_medians(lazy.numpy, lambda: np_fn(data, axis=axis))
                print(f"{name:19} {op:7} {dims_text(dims):6} {voq_s:9.4f} {np_s:9.4f} "
                      f"{1.0 / ratio:6.2f}")
                if compact is None:
                    continue
                reduced = voq_fn(compact, dim)
                compact_rows.append((name, op, dims, *paired_medians(reduced.numpy,
                                                                      compact.numpy)))
    print()
    print("(2) Compact array, against its full read (reduction s / read s)")
    print(f"{'array':19} {'op':7} {'dims':6} {'reduce s':>9} {'read s':>9} {'ratio':>6}")
    for name, op, dims, red_s, read_s, ratio in compact_rows:
        print(f"{name:19} {op:7} {dims_text(dims):6} {red_s:9.4f} {read_s:9.4f} {ratio:6.2f}")


def best_ms(function):
    return best(function) * 1e3


def partial_reads():
    rng = np.random.default_rng(0)
    print()
    print("(3) Partial reads of chains over keepdim reductions of Compact f64 arrays, ms (best)")
    print(f"{'read':52} {'voq':>9} {'beside':>9} {'numpy':>9}")
    for rows in (128, 512, 2048, 16384):
        data = rng.standard_normal((rows, 2048))
        x = voq.compact(data)
        y = x - voq.mean(x, dim=1, keepdim=True)
        i = rows // 2
        assert np.array_equal(y[i], y.numpy()[i])
        print(f"{f'y[R // 2], y = x - mean(x, 1), R = {rows}; x[R // 2]':52} "
              f"{best_ms(lambda: y[i]):9.3f} {best_ms(lambda: x[i]):9.3f} "
              f"{best_ms(lambda: data[i] - data[i].mean()):9.3f}")
    for rows in (1024, 4096, 16384):
        data = rng.standard_normal((rows, 1024))
        x = voq.compact(data)
        y = x - voq.mean(x, dim=1, keepdim=True)

        def bands():
            for i in range(0, rows, 64):
                y[i:i + 64]

        def numpy_bands():
            for i in range(0, rows, 64):
                band = data[i:i + 64]
                band - band.mean(1, keepdims=True)

        print(f"{f'bands of 64 rows, R = {rows}; whole read':52} {best_ms(bands):9.2f} "
              f"{best_ms(y.numpy):9.2f} {best_ms(numpy_bands):9.2f}")
    for rows in (512, 4096):
        data = rng.standard_normal((rows, 2048))
        x = voq.compact(data)
        i = rows // 2
        chain = voq.var(x, 1, keepdim=True) * 2 + x
        spread = voq.broadcast(voq.max(x, 1, keepdim=True), (rows, 8192))
        print(f"{f'row of var(x, 1) * 2 + x, R = {rows}':52} {best_ms(lambda: chain[i]):9.3f} "
              f"{'':>9} {best_ms(lambda: data[i].var() * 2 + data[i]):9.3f}")
        print(f"{f'row of broadcast(max(x, 1), (R, 8192)), R = {rows}':52} "
              f"{best_ms(lambda: spread[i]):9.3f} {'':>9} "
              f"{best_ms(lambda: np.broadcast_to(data[i].max(), 8192).copy()):9.3f}")
    data = rng.standard_normal((4096, 1024))
    x = voq.compact(data, params={"block_shape": [4096, 8]})
    y = x - voq.mean(x, 0, keepdim=True)
    print(f"{'column of x - mean(x, 0), (4096, 8) blocks; x[:, j]':52} "
          f"{best_ms(lambda: y[:, 500]):9.3f} {best_ms(lambda: x[:, 500]):9.3f} "
          f"{best_ms(lambda: data[:, 500] - data[:, 500].mean()):9.3f}")


if __name__ == "__main__":
    main()
    partial_reads()
