"""Full reads of lazy shape views of the demo array (2048 x 2048 f64, smooth),
next to NumPy doing the same view and copying it into a contiguous array.

    make bench-python      (or: python3 bench/shape_views_bench.py)

Each voq row reads the whole view into a new NumPy array through the chain.
Then an (r, 1) f32 column broadcast to (r, W) for W from 16 to 65536 beside
NumPy's `broadcast_to(...).copy()`; `tile(c, 4, 0)` of a compact f64 array
beside one read of `c` plus NumPy's tile of it. Then, over compact f64
arrays with default params, each view beside the full read of the same
compact array in the same run (a read decodes every block once however the
view cuts it, so a view should cost at most about 2x the full read); full reads of 1M packed records of 17 and 12 bytes beside
python-blosc2 on one thread with the same codec, filter and block size (the
row is skipped when blosc2 is not installed); and random single-element
reads beside the cost of one block decode. Last, flattens whose pieces each
take a part of every block (a transpose, a permute, column blocks), beside
the read of the same array without the flatten, NumPy doing the same, and
python-blosc2 (one thread) reading the data whole before NumPy transposes
it. Side-by-side rows run the two
reads alternately and print medians (of the times and of the per-pair
ratio), which a loaded machine disturbs far less than separate timings.
"""

import time

import numpy as np

import voq

RUNS = 5


def smooth_field(n):
    y, x = np.mgrid[0:n, 0:n] / n
    return (
        np.sin(6.0 * x) * np.cos(4.0 * y)
        + 0.5 * np.exp(-((x - 0.3) ** 2 + (y - 0.6) ** 2) * 20.0)
        + 0.1 * x * y
    )


def best(function):
    """Best of RUNS runs; a single run when one takes longer than a second."""
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
        if times[-1] > 1.0:
            break
    return min(times)


def main():
    data = smooth_field(2048)
    compact = voq.compact(data)
    plain = voq.asarray(data)
    row = data[:1]
    cases = [
        ("T", lambda a: a.T, lambda d: d.T),
        ("flip(dim 1)", lambda a: voq.flip(a, 1), lambda d: np.flip(d, 1)),
        ("roll(300, dim 0)", lambda a: voq.roll(a, 300, 0), lambda d: np.roll(d, 300, 0)),
        ("reshape(2048, 2, 1024)", lambda a: a.reshape((2048, 2, 1024)),
         lambda d: d.reshape(2048, 2, 1024)),
        ("concatenate(dim 0)", lambda a: voq.concatenate([a, a], 0),
         lambda d: np.concatenate([d, d], 0)),
    ]
    print(f"{'view':<24} {'source':<8} {'voq ms':>8} {'numpy ms':>9} {'ratio':>6}")
    for name, view, numpy_view in cases:
        numpy_ms = best(lambda: np.array(numpy_view(data), copy=True)) * 1e3
        for label, source in (("compact", compact), ("plain", plain)):
            voq_ms = best(lambda: view(source).numpy()) * 1e3
            print(f"{name:<24} {label:<8} {voq_ms:8.1f} {numpy_ms:9.1f} {voq_ms / numpy_ms:6.2f}")
    numpy_ms = best(lambda: np.array(np.broadcast_to(row, data.shape), copy=True)) * 1e3
    voq_ms = best(lambda: voq.broadcast(voq.asarray(row), data.shape).numpy()) * 1e3
    print(f"{'broadcast(1 row)':<24} {'plain':<8} {voq_ms:8.1f} {numpy_ms:9.1f} "
          f"{voq_ms / numpy_ms:6.2f}")

    print()
    broadcast_columns()
    print()
    tiles_of_compact()
    print()
    views_beside_full_reads(data)
    print()
    records_beside_blosc2()
    print()
    single_element_reads(data)
    print()
    reshapes_of_cut_blocks()


def views_beside_full_reads(data):
    """Each view of a compact f64 array beside the full read of that array."""
    small = voq.compact(np.ascontiguousarray(data[:512, :512]))
    big = voq.compact(data)
    cases = [
        ("flatten 512 x 512", small, lambda a: a.flatten()),
        ("flatten 2048 x 2048", big, lambda a: a.flatten()),
        ("reshape (2048, 2, 1024)", big, lambda a: a.reshape((2048, 2, 1024))),
        ("reshape (4096, 1024)", big, lambda a: a.reshape((4096, 1024))),
        ("flip(dim 1)", big, lambda a: voq.flip(a, 1)),
        ("roll(300, dim 1)", big, lambda a: voq.roll(a, 300, 1)),
    ]
    print(f"{'compact f64 view':<26} {'view ms':>8} {'full read ms':>13} {'ratio':>6}")
    for name, source, view in cases:
        lazy = view(source)
        view_s, full_s, ratio = paired_medians(lazy.numpy, source.numpy, pairs=7)
        print(f"{name:<26} {view_s * 1e3:8.2f} {full_s * 1e3:13.2f} {ratio:6.2f}")


def broadcast_columns():
    """An (r, 1) f32 column broadcast to (r, W) and read whole, 2^23
    elements, beside NumPy's `broadcast_to(...).copy()`."""
    n = 1 << 23
    print(f"{'broadcast (r, 1) f32 to W':<26} {'voq ms':>8} {'numpy ms':>9} {'ratio':>6}")
    for width in (16, 64, 256, 1024, 4096, 16384, 65536):
        rows = n // width
        column = np.random.default_rng(width).random((rows, 1)).astype(np.float32)
        lazy = voq.broadcast(voq.asarray(column), (rows, width))
        voq_s, numpy_s, ratio = paired_medians(
            lazy.numpy, lambda: np.broadcast_to(column, (rows, width)).copy(), pairs=9)
        print(f"{'W = ' + str(width):<26} {voq_s * 1e3:8.2f} {numpy_s * 1e3:9.2f} {ratio:6.2f}")


def tiles_of_compact():
    """`tile(c, 4, 0)` of a compact smooth f64 array, beside one read of `c`
    plus NumPy's tile of the result."""
    print(f"{'tile(c, 4, 0), compact f64':<26} {'voq ms':>8} {'read+tile':>9} {'ratio':>6}")
    for log2 in (22, 24):
        t = np.arange(1 << log2) / (1 << log2)
        compact = voq.compact(np.sin(40.0 * t) + 0.25 * np.cos(400.0 * t))
        lazy = voq.tile(compact, 4, 0)
        voq_s, peer_s, ratio = paired_medians(
            lazy.numpy, lambda: np.tile(compact.numpy(), 4), pairs=9)
        print(f"{'2^' + str(log2):<26} {voq_s * 1e3:8.2f} {peer_s * 1e3:9.2f} {ratio:6.2f}")


def record_data(dtype, rows):
    """Smooth, compressible values in every field."""
    data = np.zeros(rows, dtype)
    t = np.arange(rows)
    for k, name in enumerate(dtype.names):
        field = data[name]
        if field.dtype.kind == "f":
            data[name] = np.sin(t / (500.0 + k)) * 100.0
        else:
            data[name] = (t // (7 + k)) % np.iinfo(field.dtype).max
    return data


def paired_medians(first, second, pairs=21):
    """Median times of `first` and `second` run alternately, and the median
    of their per-pair ratio: both halves of a pair see the same load, so the
    ratio is far steadier than two separate figures on a shared machine."""
    a, b, ratios = [], [], []
    for _ in range(pairs):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        end = time.perf_counter()
        a.append(middle - start)
        b.append(end - middle)
        ratios.append(a[-1] / b[-1])
    return float(np.median(a)), float(np.median(b)), float(np.median(ratios))


def records_beside_blosc2():
    """Full reads of 1M records (byte shuffle, default params) beside
    python-blosc2 with one thread, Zstandard level 3, byte shuffle and the
    same block size; both decompress into a preallocated array."""
    try:
        import blosc2
    except ImportError:
        blosc2 = None
    record17 = np.dtype([("a", "<f8"), ("b", "<i4"), ("c", "<i4"), ("d", "u1")])  # packed
    record12 = np.dtype([("a", "<f4"), ("b", "<i4"), ("c", "<u2"), ("d", "<i2")])
    rows = 1_000_000
    print(f"{'full read of 1M records':<26} {'voq ms':>8} {'blosc2 ms':>10} {'ratio':>6}")
    for name, dtype in (("17-byte packed record", record17), ("12-byte record", record12)):
        data = record_data(dtype, rows)
        array = voq.compact(data)
        out = np.empty_like(data)
        if blosc2 is None:
            voq_ms = best(lambda: array.numpy(out=out)) * 1e3
            print(f"{name:<26} {voq_ms:8.2f} {'(blosc2 not installed)':>17}")
            continue
        # The default block of a 1-d array: as many whole items as fit 32 KiB.
        block_bytes = 32768 // dtype.itemsize * dtype.itemsize
        cparams = {
            "codec": blosc2.Codec.ZSTD,
            "clevel": 3,
            "typesize": dtype.itemsize,
            "blocksize": block_bytes,
            "filters": [blosc2.Filter.SHUFFLE],
            "nthreads": 1,
        }
        chunk = blosc2.compress2(data.tobytes(), **cparams)
        other = np.empty_like(data)
        blosc2.decompress2(chunk, dst=other, nthreads=1)
        assert (other == data).all()
        voq_s, blosc_s, ratio = paired_medians(
            lambda: array.numpy(out=out), lambda: blosc2.decompress2(chunk, dst=other, nthreads=1)
        )
        print(f"{name:<26} {voq_s * 1e3:8.2f} {blosc_s * 1e3:10.2f} {ratio:6.2f}")


def single_element_reads(data):
    """10,000 random single-element reads of one compact array, in random
    order and sorted block by block, beside the time of one block decode
    (the full read of the array divided by its block count, and the full read
    of a one-block array). Every read is its own read and decodes the block
    it needs."""
    array = voq.compact(data)
    n = data.shape[0]
    # The default block of a 2048 x 2048 f64 array: 2 whole rows (32 KiB).
    rows_per_block = 2
    rng = np.random.default_rng(19)
    picks = rng.integers(0, n, size=(10_000, 2))
    by_block = picks[np.lexsort((picks[:, 1], picks[:, 0] // rows_per_block))]
    one_block = voq.compact(np.ascontiguousarray(data[:rows_per_block]))
    per_block_ms = best(lambda: array.numpy()) * 1e3 / (n // rows_per_block)
    one_block_ms = best(lambda: one_block.numpy()) * 1e3
    for label, order in (("random order", picks), ("block by block", by_block)):
        start = time.perf_counter()
        for i, j in order.tolist():
            array[i, j]
        us = (time.perf_counter() - start) / len(order) * 1e6
        print(f"single-element reads, {label:<15} {us:8.1f} us per read")
    print(f"one block decode (full read / blocks) {per_block_ms * 1e3:8.1f} us; "
          f"full read of a one-block array {one_block_ms * 1e3:.1f} us")


def reshapes_of_cut_blocks():
    """Flattens of a compact array whose every block each piece of the read
    cuts (`c.T.flatten()`, `permute_dims(p, (2, 0, 1)).flatten()`, a
    column-blocked `flatten()`), beside the same read without the flatten
    (each block is decoded once either way, so the ratio should stay below
    2), NumPy's copy of the same view, and python-blosc2 reading the data
    whole on one thread with NumPy transposing it."""
    try:
        import blosc2
        blosc2.set_nthreads(1)
    except ImportError:
        blosc2 = None

    def blosc2_read(data, then):
        if blosc2 is None:
            return None
        stored = blosc2.asarray(
            data,
            cparams=blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3,
                                   filters=[blosc2.Filter.SHUFFLE], nthreads=1),
            dparams=blosc2.DParams(nthreads=1))
        return lambda: then(stored[...])

    rng = np.random.default_rng(0)
    cases = []
    for n in (1024, 2048, 4096):
        data = rng.standard_normal((n, n))
        c = voq.compact(data)
        cases.append((f"c.T.flatten() n={n}", c.T.flatten(), c.T,
                      lambda d=data: d.T.flatten(),
                      blosc2_read(data, lambda x: x.T.flatten()), 3 if n == 4096 else 7))
    s = 256
    data = rng.standard_normal((s, s, s)).astype(np.float32)
    p = voq.compact(data)
    cases.append(("permute(2,0,1).flatten()", voq.permute_dims(p, (2, 0, 1)).flatten(),
                  voq.permute_dims(p, (2, 0, 1)),
                  lambda d=data: np.transpose(d, (2, 0, 1)).flatten(),
                  blosc2_read(data, lambda x: np.transpose(x, (2, 0, 1)).flatten()), 5))
    cases.append(("permute(2,0,1) (s*s, s)", voq.permute_dims(p, (2, 0, 1)).reshape((s * s, s)),
                  voq.permute_dims(p, (2, 0, 1)),
                  lambda d=data: np.transpose(d, (2, 0, 1)).reshape(s * s, s),
                  blosc2_read(data, lambda x: np.transpose(x, (2, 0, 1)).reshape(s * s, s)), 5))
    data = rng.standard_normal((2048, 2048))
    z = voq.compact(data, params={"block_shape": [2048, 8]})
    cases.append(("[2048, 8] blocks flatten()", z.flatten(), z,
                  lambda d=data: d.flatten(), blosc2_read(data, lambda x: x.flatten()), 7))

    print(f"{'flatten of cut blocks':<28} {'voq ms':>8} {'no flatten':>10} {'ratio':>6} "
          f"{'numpy ms':>9} {'blosc2+np ms':>13}")
    for name, lazy, unflattened, numpy_call, blosc2_call, pairs in cases:
        voq_s, base_s, ratio = paired_medians(lazy.numpy, unflattened.numpy, pairs=pairs)
        numpy_ms = best(numpy_call) * 1e3
        peer = f"{best(blosc2_call) * 1e3:13.1f}" if blosc2_call else f"{'(none)':>13}"
        print(f"{name:<28} {voq_s * 1e3:8.1f} {base_s * 1e3:10.1f} {ratio:6.2f} "
              f"{numpy_ms:9.1f} {peer}")


if __name__ == "__main__":
    main()
