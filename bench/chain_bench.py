"""Chains that combine operations, side by side with their parts.

    make bench-python      (or: python3 bench/chain_bench.py [log2 sizes...])

Standardising an f64 `Compact` array, `z = (c - c.mean(keepdim=True)) /
c.std(keepdim=True)` summed with `z.sum().item()` and read with `z.numpy()`,
beside the same chain with the mean and standard deviation given as Python
scalars (taken beforehand, outside the timing), at 2^20, 2^22 and 2^24
elements: the chain reads its input three times, the scalar form once.

Then `a * b + c` and `(a - b) * (a + b) / c` over three 2^24-element f64
`Compact` arrays read with `.numpy()`, beside python-blosc2's lazy
expressions over arrays of the same data, codec (Zstandard level 3, byte
shuffle) and block size (4096 items, voq's default for a 1-d f64 array),
chunks of 2^20 items, evaluated into a NumPy array with one thread (rows
skipped when blosc2 is not installed). Beside them, the full reads of the
three inputs alone. Figures are medians of alternating runs.
"""

import sys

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
    beside_blosc2()


if __name__ == "__main__":
    main()
