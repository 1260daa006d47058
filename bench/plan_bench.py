"""Graphs whose nodes several parents read in different parts, beside NumPy.

    make bench-python      (or: python3 bench/plan_bench.py)

A read plans once and runs in bands: each node is computed once per band over
what all its parents ask of it. Each row is a lazy chain read with `.numpy()`
(or `compact()`, `write_array`) beside NumPy's eager loop over the same data,
on one core, with the ratio voq / NumPy (medians of alternating runs, ms):

- a 4-neighbour smoothing step of slices of one array, as in a diffusion or
  Jacobi solver, at 100 x 100 and 1000 x 1000 and two depths each;
- a 1-d moving average of two slices, and the same with two rolls, over 10^6
  elements at depths 48 and 96;
- `x = (x - mean(x, dim=1, keepdim=True) * 0.5) * 1.01` over an (R, 1024) f64
  `Compact` at depth 32, read whole, compacted, written to an archive in
  memory, and read as a loop of 64-row bands;
- the same with the global mean over 2^20 elements at depths 8 to 32, with
  the elements computed per element per step and the decodes per block;
- five statistics of one (2048, 2048) `Compact` stacked (beside NumPy's five
  calls on the decoded array), and k one-column sums joined (beside one sum
  over all columns);
- a sum along dim 0 of a reshape of the transpose of an (R, 2000) `Compact`,
  beside a plain read of the same reshape, with the default block shape and
  with blocks of [7, 1000];
- `x - mean(x, dim=1, keepdim=True)` over a (4096, 2048) `Compact`, read whole
  and compacted;
- reductions of graphs whose reads once cost far more than their whole read
  (two flattens of one `Compact`, centring along alternating dims, a moving
  mean as a stack of shifted views, column sums of centred rows, a wide
  row-mean recurrence) and a column-mean recurrence, beside NumPy.
"""

import ctypes
import io

import numpy as np

import voq
from arith_bench import medians

RUNS = 5
COUNTERS = ctypes.CDLL(voq.__file__)
for _name in ("voq_elements_computed", "voq_blocks_decoded"):
    getattr(COUNTERS, _name).restype = ctypes.c_uint64


def counted(function):
    """(elements computed, blocks decoded) by one call of `function`."""
    before = (COUNTERS.voq_elements_computed(), COUNTERS.voq_blocks_decoded())
    function()
    return (COUNTERS.voq_elements_computed() - before[0],
            COUNTERS.voq_blocks_decoded() - before[1])


def stencil_step(x):
    m0, m1 = x.shape
    s = lambda a, b, c, d: voq.slice(x, (slice(a, b), slice(c, d)))
    return (s(0, m0 - 2, 1, m1 - 1) + s(2, m0, 1, m1 - 1) + s(1, m0 - 1, 0, m1 - 2)
            + s(1, m0 - 1, 2, m1)) * 0.25


def numpy_stencil_step(x):
    return (x[:-2, 1:-1] + x[2:, 1:-1] + x[1:-1, :-2] + x[1:-1, 2:]) * 0.25


def repeated(step, x, depth):
    for _ in range(depth):
        x = step(x)
    return x


def mean_steps(dim):
    """One step of a recurrence through the mean along `dim`: voq's, NumPy's."""
    return (lambda v: (v - voq.mean(v, dim=dim, keepdim=True) * 0.5) * 1.01,
            lambda z: (z - z.mean(axis=dim, keepdims=True) * 0.5) * 1.01)


def stencils():
    rng = np.random.default_rng(0)
    print(f"4-neighbour smoothing steps over an in-memory f64 array, ms (median of {RUNS})")
    print(f"  {'n':>5} {'depth':>6} {'voq':>9} {'numpy':>9} {'ratio':>6}")
    for n, depths in ((100, (18, 40)), (1000, (16, 32))):
        data = rng.standard_normal((n, n))
        for depth in depths:
            x = repeated(stencil_step, voq.asarray(data), depth)
            np.testing.assert_allclose(x.numpy(), repeated(numpy_stencil_step, data, depth))
            voq_ms, numpy_ms = medians(
                [x.numpy, lambda: repeated(numpy_stencil_step, data, depth)], RUNS)
            print(f"  {n:>5} {depth:>6} {voq_ms:9.2f} {numpy_ms:9.2f} {voq_ms / numpy_ms:6.2f}")


def moving_averages():
    data = np.random.default_rng(1).standard_normal(10**6)
    print(f"\n1-d moving averages over 10^6 f64, ms (median of {RUNS})")
    print(f"  {'form':<6} {'depth':>6} {'voq':>9} {'numpy':>9} {'ratio':>6}")
    forms = {
        "slice": (lambda x: (voq.slice(x, (slice(0, x.shape[0] - 1),))
                             + voq.slice(x, (slice(1, x.shape[0]),))) * 0.5,
                  lambda y: (y[:-1] + y[1:]) * 0.5),
        "roll": (lambda x: (voq.roll(x, 1) + voq.roll(x, 2)) * 0.5,
                 lambda y: (np.roll(y, 1) + np.roll(y, 2)) * 0.5),
    }
    for name, (step, numpy_step) in forms.items():
        for depth in (48, 96):
            x = repeated(step, voq.asarray(data), depth)
            voq_ms, numpy_ms = medians(
                [x.numpy, lambda: repeated(numpy_step, data, depth)], RUNS)
            print(f"  {name:<6} {depth:>6} {voq_ms:9.2f} {numpy_ms:9.2f} {voq_ms / numpy_ms:6.2f}")


def row_mean_recurrence():
    print(f"\nrow-mean recurrence at depth 32 over an (R, 1024) f64 Compact, ms (median of {RUNS})")
    print(f"  {'R':>5} {'whole':>8} {'compact':>8} {'write':>8} {'bands':>8} {'numpy':>8}"
          f" {'whole/bands':>12} {'whole/numpy':>12}")
    for rows in (1024, 4096):
        data = np.random.default_rng(2).standard_normal((rows, 1024))
        x = voq.compact(data)
        for _ in range(32):
            x = (x - voq.mean(x, dim=1, keepdim=True) * 0.5) * 1.01

        def bands():
            for row in range(0, rows, 64):
                x[row:row + 64]

        def eager():
            y = data
            for _ in range(32):
                y = (y - y.mean(axis=1, keepdims=True) * 0.5) * 1.01

        whole, compacted, written, banded, numpy_ms = medians(
            [x.numpy, lambda: voq.compact(x), lambda: voq.write_array(x, io.BytesIO()), bands,
             eager], RUNS)
        print(f"  {rows:>5} {whole:8.1f} {compacted:8.1f} {written:8.1f} {banded:8.1f}"
              f" {numpy_ms:8.1f} {whole / banded:12.2f} {whole / numpy_ms:12.2f}")


def global_mean_recurrence():
    n = 1 << 20
    data = np.random.default_rng(3).standard_normal(n)
    c = voq.compact(data)
    blocks = counted(c.numpy)[1]
    print(f"\nglobal-mean recurrence over 2^20 f64 Compact, ms (median of {RUNS})")
    print(f"  {'depth':>6} {'voq':>8} {'numpy':>8} {'ratio':>6} {'computed/(depth n)':>19}"
          f" {'decodes/block':>14}")
    for depth in (8, 16, 32):
        g = c
        for _ in range(depth):
            g = (g - voq.mean(g) * 0.5) * 1.01

        def eager():
            y = data
            for _ in range(depth):
                y = (y - y.mean() * 0.5) * 1.01

        elements, decodes = counted(g.numpy)
        voq_ms, numpy_ms = medians([g.numpy, eager], RUNS)
        print(f"  {depth:>6} {voq_ms:8.1f} {numpy_ms:8.1f} {voq_ms / numpy_ms:6.2f}"
              f" {elements / (depth * n):19.2f} {decodes / blocks:14.2f}")


def reductions_of_one_input():
    data = np.random.default_rng(4).standard_normal((2048, 2048))
    c = voq.compact(data)
    decoded = c.numpy()
    print(f"\nseveral reductions of one (2048, 2048) f64 Compact, ms (median of {RUNS})")
    stats = voq.stack([c.min(), c.max(), c.mean(), c.std(), c.sum()])
    voq_ms, numpy_ms = medians(
        [stats.numpy,
         lambda: (decoded.min(), decoded.max(), decoded.mean(), decoded.std(), decoded.sum())],
        RUNS)
    print(f"  five statistics: {voq_ms:.1f} (numpy's five calls {numpy_ms:.1f}, ratio"
          f" {voq_ms / numpy_ms:.2f}), decodes per block {counted(stats.numpy)[1] / 1024:.2f}")
    print(f"  {'k':>5} {'k one-column sums':>18} {'one sum of all columns':>23} {'ratio':>6}")
    for k in (1, 10, 50, 200, 2048):
        sums = voq.concatenate(
            [voq.sum(voq.slice(c, (slice(0, 2048), slice(i, i + 1))), dim=0) for i in range(k)], 0)
        sums_ms, all_ms = medians([sums.numpy, lambda: voq.sum(c, dim=0).numpy()], RUNS)
        print(f"  {k:>5} {sums_ms:18.1f} {all_ms:23.1f} {sums_ms / all_ms:6.2f}")

    # Sums of k prefixes of rows of a chain, beside one sum of all of it and
    # NumPy's k sums of the chain's array; then suffixes of the rows of a
    # chain too large for the read's budget, which each fold from a row of
    # their own.
    sums_of_row_parts("prefixes", (3072, 1024), 2, (64, 256, 1024, 3072),
                      lambda rows, j: slice(0, rows * (j + 1)))
    sums_of_row_parts("suffixes", (4096, 1024), 4, (8, 64, 512),
                      lambda rows, j: slice(rows * j, None))


def sums_of_row_parts(kind, shape, depth, ks, part):
    data = np.random.default_rng(9).random(shape)
    step, np_step = mean_steps(1)
    x = repeated(step, voq.compact(data), depth)
    y = repeated(np_step, data, depth)
    print(f"\nsums of k row {kind} of a depth-{depth} row-mean chain over a {shape} f64"
          f" Compact, ms (median of {RUNS})")
    print(f"  {'k':>5} {'k sums':>14} {'one sum':>8} {'ratio':>6} {'NumPy':>8}")
    for k in ks:
        rows = shape[0] // k
        sums = voq.stack([voq.sum(voq.slice(x, (part(rows, j), slice(0, shape[1]))))
                          for j in range(k)])
        sums_ms, one_ms, numpy_ms = medians(
            [sums.numpy, lambda: voq.sum(x).item(),
             lambda: [y[part(rows, j)].sum() for j in range(k)]], RUNS)
        print(f"  {k:>5} {sums_ms:14.1f} {one_ms:8.1f} {sums_ms / one_ms:6.2f} {numpy_ms:8.1f}")


def reduction_of_reshaped_transpose():
    print(f"\nsum(reshape(x.T, (2000 R / 8, 8)), dim=0) of an (R, 2000) f64 Compact, ms"
          f" (median of {RUNS})")
    print(f"  {'R':>6} {'blocks':>10} {'sum':>9} {'read':>9} {'ratio':>6}")
    for rows in (2044, 8176, 16352):
        data = np.random.default_rng(5).standard_normal((rows, 2000))
        for block in (None, [7, 1000]):
            x = voq.compact(data) if block is None else voq.compact(
                data, params={"block_shape": block})
            r = voq.reshape(x.T, (2000 * rows // 8, 8))
            sum_ms, read_ms = medians([voq.sum(r, dim=0).numpy, r.numpy], RUNS)
            label = "default" if block is None else "7x1000"
            print(f"  {rows:>6} {label:>10} {sum_ms:9.1f} {read_ms:9.1f} {sum_ms / read_ms:6.2f}")


def centred_rows():
    x = voq.compact(np.random.default_rng(6).standard_normal((4096, 2048)))
    y = x - voq.mean(x, dim=1, keepdim=True)
    whole, compacted = medians([y.numpy, lambda: voq.compact(y)], RUNS)
    print(f"\nx - mean(x, dim=1, keepdim=True) over a (4096, 2048) f64 Compact, ms (median of"
          f" {RUNS}): whole read {whole:.1f}, compact() {compacted:.1f}")


def above_the_budget():
    # Graphs whose shared nodes exceed a read's 8 MiB budget: each read is
    # set beside NumPy's eager loop and beside voq's own whole read.
    rng = np.random.default_rng(7)
    print(f"\ngraphs above the 8 MiB budget, ms (median of {RUNS}); sum() beside numpy() and"
          " NumPy's loop")
    print(f"  {'graph':<34} {'sum':>8} {'numpy()':>8} {'NumPy':>8} {'sum/NumPy':>9}")

    def row_means(x):
        return (x - voq.mean(x, dim=1, keepdim=True) * 0.5) * 1.01

    def np_row_means(x):
        return (x - x.mean(axis=1, keepdims=True) * 0.5) * 1.01

    def global_mean(x):
        return (x - voq.mean(x) * 0.5) * 1.01

    def np_global_mean(x):
        return (x - x.mean() * 0.5) * 1.01

    def diamond(x):
        y = x * 1.0001
        return y * y + y

    def np_moving(x):
        return (x[:-1] + x[1:]) * 0.5

    def moving(x):
        m = x.shape[0]
        return (voq.slice(x, (slice(0, m - 1),)) + voq.slice(x, (slice(1, m),))) * 0.5

    cases = [
        ("row means (2048, 1024) depth 8", (2048, 1024), 8, row_means, np_row_means),
        ("row means (8192, 1024) depth 16", (8192, 1024), 16, row_means, np_row_means),
        ("diamond 12 MiB depth 8", (3 << 19,), 8, diamond, diamond),
        ("moving average 12 MiB depth 16", (3 << 19,), 16, moving, np_moving),
        ("global mean 12 MiB depth 4", (3 << 19,), 4, global_mean, np_global_mean),
        ("global mean 64 MiB depth 4", (1 << 23,), 4, global_mean, np_global_mean),
    ]
    for name, shape, depth, step, np_step in cases:
        data = rng.standard_normal(shape)
        x = voq.compact(data)
        for _ in range(depth):
            x = step(x)

        def eager(data=data, depth=depth, np_step=np_step):
            y = data
            for _ in range(depth):
                y = np_step(y)
            return y.sum()

        sum_ms, whole_ms, numpy_ms = medians([lambda: x.sum().item(), x.numpy, eager], RUNS)
        print(f"  {name:<34} {sum_ms:8.1f} {whole_ms:8.1f} {numpy_ms:8.1f}"
              f" {sum_ms / numpy_ms:9.2f}")
    for n in (4096, 65536):
        c = voq.compact(rng.standard_normal((n, 256)))
        decoded = counted(lambda: (c + voq.flip(c, 0))[3, 5])[1]
        (ms,) = medians([lambda: (c + voq.flip(c, 0))[3, 5]], RUNS)
        print(f"  (c + flip(c, 0))[3, 5], n = {n:<6} {ms:8.2f} ms, {decoded} blocks decoded")


def reads_that_once_grew():
    # Reads whose cost once grew with their graph: each beside NumPy's eager
    # loop over the decoded data, with the elements computed per element of
    # the graph's whole read and the decodes per block.
    rng = np.random.default_rng(8)
    print(f"\nreductions of large graphs beside NumPy, ms (median of {RUNS})")
    print(f"  {'read':<44} {'voq':>8} {'NumPy':>8} {'ratio':>6} {'elem/whole':>10}"
          f" {'dec/whole':>9}")

    def row(name, lazy, read, eager):
        whole = counted(lazy.numpy)
        elements, decodes = counted(read)
        voq_ms, numpy_ms = medians([read, eager], RUNS)
        print(f"  {name:<44} {voq_ms:8.1f} {numpy_ms:8.1f} {voq_ms / numpy_ms:6.2f}"
              f" {elements / max(whole[0], 1):10.2f} {decodes / max(whole[1], 1):9.2f}")

    ones = np.ones((4, 1 << 20))
    c = voq.compact(ones, params={"block_shape": [1, 184]})
    g = voq.reshape(c, (-1,)) + voq.reshape(c, (-1,))
    row("sum of two flattens, 32 MiB", g, lambda: voq.sum(g).item(),
        lambda: (ones.reshape(-1) + ones.reshape(-1)).sum())

    data = rng.standard_normal((10, 495360))
    d = voq.compact(data, params={"block_shape": [10, 512]})
    x = d - voq.sum(d, dim=0, keepdim=True)
    x = x - voq.mean(x, dim=1, keepdim=True)
    x = x - voq.mean(x, dim=0, keepdim=True)

    def np_centring():
        y = data - data.sum(axis=0, keepdims=True)
        y = y - y.mean(axis=1, keepdims=True)
        return (y - y.mean(axis=0, keepdims=True)).max()

    row("max of alternating centring, 38 MiB", x, lambda: voq.max(x).item(), np_centring)

    data = rng.random((512, 1024))
    for depth in (4, 8):
        x = voq.compact(data)
        for _ in range(depth):
            x = voq.sum(voq.stack([voq.roll(x, j - 8, 0) for j in range(16)]), dim=0) / 16

        def np_shifted(depth=depth):
            y = data
            for _ in range(depth):
                y = sum(np.roll(y, j - 8, 0) for j in range(16)) / 16
            return y.sum()

        row(f"sum of a stacked moving mean, 4 MiB, depth {depth}", x,
            lambda: voq.sum(x).item(), np_shifted)

    data = rng.random((16384, 1024))
    a = voq.compact(data)
    y = a - voq.mean(a, dim=1, keepdim=True)
    row("column sums of centred rows, 128 MiB", y, lambda: voq.sum(y, dim=0).numpy(),
        lambda: (data - data.mean(axis=1, keepdims=True)).sum(axis=0))

    step, np_step = mean_steps(0)
    x = repeated(step, voq.asarray(data), 2)
    row("column-mean recurrence numpy(), 128 MiB", x, x.numpy,
        lambda: repeated(np_step, data, 2))

    data = rng.random((16, 1 << 19))
    step, np_step = mean_steps(1)
    x = repeated(step, voq.compact(data), 8)
    row("sum of a row-mean recurrence, 64 MiB, depth 8", x, lambda: x.sum().item(),
        lambda: repeated(np_step, data, 8).sum())

    # Read in many bands: each band's reductions are kept beside the last.
    data = rng.random((49152, 1024))
    x = repeated(step, voq.compact(data), 2)
    row("sum of a row-mean recurrence, 384 MiB, depth 2", x, lambda: x.sum().item(),
        lambda: repeated(np_step, data, 2).sum())

    data = rng.standard_normal((1024, 1024))

    def diamond(y):
        return (y * 1.0001 + 0.5 + (y * 0.9999 - 0.5)) * 0.5

    x = repeated(diamond, voq.compact(data), 8)
    row("column sums of a diamond chain, 8 MiB, depth 8", x,
        lambda: voq.sum(x, dim=0).numpy(), lambda: repeated(diamond, data, 8).sum(axis=0))


if __name__ == "__main__":
    stencils()
    moving_averages()
    row_mean_recurrence()
    global_mean_recurrence()
    reductions_of_one_input()
    reduction_of_reshaped_transpose()
    centred_rows()
    above_the_budget()
    reads_that_once_grew()
