"""Chains that combine operations, side by side with their parts.

    make bench-python      (or: python3 bench/chain_bench.py [log2 sizes...])

Standardising an f64 `Compact` array, `z = (c - c.mean(keepdim=True)) /
c.std(keepdim=True)` summed with `z.sum().item()` and read with `z.numpy()`,
beside the same chain with the mean and standard deviation given as Python
scalars (taken beforehand, outside the timing), at 2^20, 2^22 and 2^24
elements: the chain reads its input three times, the scalar form once.

Then a keepdim mean read through a reshape, `x = voq.reshape(voq.asarray(a),
(n // 1024, 1024)); (x - voq.mean(x, 0, keepdim=True)).numpy()`, beside the
same data as a 2-d `asarray` and beside NumPy, at 2^20 and 2^22, and the full
standardisation `(x - x.mean(0, keepdim=True)) / x.std(0, keepdim=True)` over a
reshape of a 1-d `Compact` beside NumPy: each reduction is computed once per
read, whatever views lie between it and its input.

Then one element of a `concatenate` of k arrays of 1024 elements, at k = 10
and 1,000, with and without a NumPy `out`, beside NumPy indexing the
concatenated array: a read costs the same whatever the parts it does not
touch (best of many calls, microseconds). Then an array grown by k
`concatenate` calls of 256-element pieces, k = 100 to 10,000, read whole
beside one `concatenate` of the same pieces and NumPy's concatenate, and one
element of each: a chain of joins reads at the cost of the flat join.

Then iterations that use their last value more than once: `x = voq.where(x >
1.0, x - a, x + a * 0.25)` and Newton's square root `x = 0.5 * (x + a / x)`,
at 1000 and 2^20 elements of an in-memory f64 array and at two depths each,
beside NumPy's eager loop: a node that several paths reach is computed once,
so the time grows with the depth, not with the number of paths.

Then `a * b + c` and `(a - b) * (a + b) / c` over three 2^24-element f64
`Compact` arrays read with `.numpy()`, beside python-blosc2's lazy
expressions over arrays of the same data, codec (Zstandard level 3, byte
shuffle) and block size (4096 items, voq's default for a 1-d f64 array),
chunks of 2^20 items, evaluated into a NumPy array with one thread (rows
skipped when blosc2 is not installed). Beside them, the full reads of the
three inputs alone. Figures are medians of alternating runs.
"""

import sys
import time

import numpy as np

import voq
from arith_bench import medians as arith_medians, smooth as arith_smooth

try:
    import blosc2
except ImportError:
    blosc2 = None
try:
    import numexpr
except ImportError:
    numexpr = None

RUNS = 5
BLOCK_ITEMS = 4096


def medians(functions):
    return arith_medians(functions, runs=RUNS)


def smooth(n, phase):
    return arith_smooth(n, phase, np.float64)


def standardisation(log2_sizes):
    print(f"standardisation over an f64 Compact, ms (median of {RUNS})")
    print(f"  {'n':<6} {'chain sum':>10} {'scalar sum':>11} {'ratio':>6}"
          f" {'chain numpy':>12} {'scalar numpy':>13} {'ratio':>6}")
    for log2 in log2_sizes:
        c = voq.compact(smooth(1 << log2, 0.3))
        z = (c - c.mean(keepdim=True)) / c.std(keepdim=True)
        mean, std = c.mean().item(), c.std().item()
        given = (c - mean) / std
        np.testing.assert_array_equal(z.numpy(), given.numpy())
        chain_sum, scalar_sum, chain_np, scalar_np = medians([
            lambda: z.sum().item(), lambda: given.sum().item(),
            lambda: z.numpy(), lambda: given.numpy(),
        ])
        print(f"  2^{log2:<4} {chain_sum:10.1f} {scalar_sum:11.1f} {chain_sum / scalar_sum:6.2f}"
              f" {chain_np:12.1f} {scalar_np:13.1f} {chain_np / scalar_np:6.2f}")


def reduction_through_reshape(log2_sizes):
    print(f"\na keepdim mean read through a reshape, ms (median of {RUNS})")
    print(f"  {'n':<6} {'reshape':>8} {'2-d':>8} {'ratio':>6} {'numpy':>8}"
          f" {'std. compact':>13} {'numpy':>8}")
    for log2 in log2_sizes:
        n = 1 << log2
        a = smooth(n, 0.7)
        rows = a.reshape(n // 1024, 1024)
        x = voq.reshape(voq.asarray(a), (n // 1024, 1024))
        x2 = voq.asarray(rows)
        xc = voq.reshape(voq.compact(a), (n // 1024, 1024))
        centred = lambda v: (v - voq.mean(v, 0, keepdim=True)).numpy()
        standard = lambda v: ((v - v.mean(0, keepdim=True)) / v.std(0, keepdim=True)).numpy()
        np.testing.assert_array_equal(centred(x), centred(x2))
        reshape_ms, plain_ms, numpy_ms, compact_ms, numpy_std_ms = medians([
            lambda: centred(x), lambda: centred(x2),
            lambda: rows - rows.mean(0, keepdims=True),
            lambda: standard(xc),
            lambda: (rows - rows.mean(0, keepdims=True)) / rows.std(0, keepdims=True),
        ])
        print(f"  2^{log2:<4} {reshape_ms:8.2f} {plain_ms:8.2f} {reshape_ms / plain_ms:6.2f}"
              f" {numpy_ms:8.2f} {compact_ms:13.2f} {numpy_std_ms:8.2f}")


def per_call_us(function, calls):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        for _ in range(calls):
            function()
        best = min(best, (time.perf_counter() - start) / calls)
    return best * 1e6


def one_element_of_many_parts():
    print("\none element of a concatenate of k arrays of 1024 f64, us (best of"
          f" {RUNS} loops)")
    print(f"  {'k':>6} {'voq':>8} {'voq out=':>9} {'numpy':>8}")
    out = np.empty(1)
    for k in (10, 1000):
        parts = [smooth(1024, j) for j in range(k)]
        whole = np.concatenate(parts)
        c = voq.concatenate([voq.asarray(p) for p in parts])
        at = 1024 * (k // 2) + 3
        assert c[at] == whole[at]
        voq_us = per_call_us(lambda: c[at], 2000)
        out_us = per_call_us(lambda: c.numpy(slice(at, at + 1), out=out), 2000)
        numpy_us = per_call_us(lambda: whole[at], 2000)
        print(f"  {k:>6} {voq_us:8.2f} {out_us:9.2f} {numpy_us:8.2f}")


def where_step(x, a, where, scale=0.25):
    return where(x > 1.0, x - a, x + a * scale)


def newton_step(x, a, where=None):
    return 0.5 * (x + a / x)


def reused_nodes():
    print(f"\niterations that reuse their last value, ms (median of {RUNS})")
    print(f"  {'iteration':<8} {'n':>7} {'depth':>6} {'voq':>9} {'numpy':>9} {'ratio':>6}")
    for name, step, start, depths in (("where", where_step, lambda a: a, (8, 16)),
                                      ("newton", newton_step, lambda a: a + 1.0, (15, 30))):
        for n in (1000, 1 << 20):
            a = smooth(n, 0.4) + 1.5
            va = voq.asarray(a)
            for depth in depths:
                x, y = start(va), start(a)
                for _ in range(depth):
                    x, y = step(x, va, voq.where), step(y, a, np.where)
                np.testing.assert_allclose(x.numpy(), y, rtol=1e-12)

                def eager():
                    y = start(a)
                    for _ in range(depth):
                        y = step(y, a, np.where)
                    return y

                voq_ms, numpy_ms = medians([lambda: x.numpy(), eager])
                print(f"  {name:<8} {n:>7} {depth:>6} {voq_ms:9.3f} {numpy_ms:9.3f}"
                      f" {voq_ms / numpy_ms:6.2f}")


def nested_joins():
    """An array grown one `concatenate` at a time (k joins of 256-element f64
    pieces) beside one `concatenate` of the same pieces and NumPy's
    concatenate of them: whole reads (median of alternating runs, ms) and
    one element near the start, the far end of the chain (best loop, us)."""
    print(f"\nk joins of 256 f64 pieces, grown one at a time, beside one concatenate"
          f" (ms, median of {3 * RUNS}; one element: us, best of {RUNS} loops)")
    print(f"  {'k':>6} {'nested':>8} {'flat':>8} {'numpy':>8} {'n/flat':>7} {'n/numpy':>8}"
          f" {'elem nested':>12} {'elem flat':>10}")
    for k in (100, 200, 400, 800, 1600, 10_000):
        pieces = [smooth(256, j) for j in range(k + 1)]
        grown = voq.asarray(pieces[0])
        for piece in pieces[1:]:
            grown = voq.concatenate([grown, voq.asarray(piece)], 0)
        flat = voq.concatenate([voq.asarray(p) for p in pieces], 0)
        want = np.concatenate(pieces)
        np.testing.assert_array_equal(grown.numpy(), want)
        nested_ms, flat_ms, numpy_ms = arith_medians(
            [grown.numpy, flat.numpy, lambda: np.concatenate(pieces)], runs=3 * RUNS)
        nested_us = per_call_us(lambda: grown[3], 200)
        flat_us = per_call_us(lambda: flat[3], 200)
        print(f"  {k:>6} {nested_ms:8.3f} {flat_ms:8.3f} {numpy_ms:8.3f} {nested_ms / flat_ms:7.2f}"
              f" {nested_ms / numpy_ms:8.2f} {nested_us:12.2f} {flat_us:10.2f}")


def beside_blosc2():
    n = 1 << 24
    data = {name: smooth(n, k) for k, name in enumerate("abc")}
    compact = {name: voq.compact(x) for name, x in data.items()}
    print(f"\nover three f64 Compact arrays of 2^24 elements, ms (median of {RUNS})")
    if blosc2 is None:
        print("  (blosc2 not installed: its rows are skipped)")
    else:
        blosc2.set_nthreads(1)
        if numexpr is not None:  # blosc2's lazy expressions evaluate with it
            numexpr.set_num_threads(1)
        cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3,
                                 filters=[blosc2.Filter.SHUFFLE], nthreads=1)
        dparams = blosc2.DParams(nthreads=1)
        # Chunks of 2^20 items: faster here than blosc2's default for these arrays.
        stored = {name: blosc2.asarray(x, chunks=(1 << 20,), blocks=(BLOCK_ITEMS,),
                                       cparams=cparams, dparams=dparams)
                  for name, x in data.items()}
    out = np.empty(n)
    (reads_ms,) = medians([lambda: [x.numpy(out=out) for x in compact.values()]])
    print(f"  three compact reads alone {reads_ms:8.1f}")
    print(f"  {'expression':<24} {'voq':>8} {'blosc2':>8} {'ratio':>6}")
    for expression in ("a * b + c", "(a - b) * (a + b) / c"):
        lazy = eval(expression, {}, compact)
        want = eval(expression, {}, data)
        np.testing.assert_array_equal(lazy.numpy(), want)
        if blosc2 is None:
            (voq_ms,) = medians([lambda: lazy.numpy()])
            print(f"  {expression:<24} {voq_ms:8.1f}")
            continue
        other = blosc2.lazyexpr(expression, operands=stored)
        np.testing.assert_allclose(other[:], want)
        voq_ms, blosc2_ms = medians([lambda: lazy.numpy(), lambda: other[:]])
        print(f"  {expression:<24} {voq_ms:8.1f} {blosc2_ms:8.1f} {voq_ms / blosc2_ms:6.2f}")


def main():
    log2_sizes = [int(arg) for arg in sys.argv[1:]] or [20, 22, 24]
    standardisation(log2_sizes)
    reduction_through_reshape([20, 22])
    one_element_of_many_parts()
    nested_joins()
    reused_nodes()
    beside_blosc2()


if __name__ == "__main__":
    main()
