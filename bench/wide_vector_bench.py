"""The kernel rows where a peer takes wide-vector (512-bit) loops, each beside
that peer in one run: max of a 2^22 f64 array; argmax of a (4096, 1024) f32
array over its last dim; sum of a (1024, 32, 32) f32 array over its last dim;
max of a (4096, 1024) f32 array over everything and over dim 0; the cast
i16 -> u8 of 2^20 elements (both keep the low byte), into a new array and
into `out`; full reads of 1M packed records of 17 and 12 bytes (byte
shuffle, Zstandard level 3, 32 KiB blocks) beside python-blosc2 on one
thread.

    make bench-python      (or: taskset -c 3 python3 bench/wide_vector_bench.py)

Pin it to one core. Both sides of a row run alternately and the medians of
the times and of the per-pair speed (peer time / voq time: above 1 voq is
faster) are printed, which a loaded machine disturbs far less than separate
timings. The times are the calling thread's processor time (time.thread_time),
which leaves out the time other processes hold the core: voq reads on the
calling thread, NumPy's loops and blosc2 with one thread run on it too.
"""

import time

import numpy as np

import voq
from reduce_bench import paired_medians
from shape_views_bench import record_data

PAIRS = 41


def paired(ours, peer, pairs=PAIRS):
    """Median voq time, median peer time, median per-pair peer / voq (the
    calling thread's CPU time, so that other processes count less)."""
    ours_s, peer_s, ratio = paired_medians(ours, peer, pairs, clock=time.thread_time)
    return ours_s, peer_s, 1.0 / ratio


def numpy_rows(rng):
    """(name, voq call, NumPy call) of the in-memory rows."""
    flat = rng.standard_normal(1 << 22)
    wide = rng.standard_normal((4096, 1024)).astype(np.float32)
    cube = rng.standard_normal((1024, 32, 32)).astype(np.float32)
    shorts = rng.integers(-(1 << 15), 1 << 15, 1 << 20).astype(np.int16)
    narrowed = voq.asarray(shorts).cast("u1")
    out_u8 = np.empty(shorts.shape, np.uint8)
    return [
        ("max f64 2^22", voq.max(voq.asarray(flat)).numpy, lambda: np.max(flat)),
        ("argmax f32 (4096,1024) dim 1", voq.argmax(voq.asarray(wide), 1).numpy,
         lambda: np.argmax(wide, axis=1)),
        ("sum f32 (1024,32,32) dim 2", voq.sum(voq.asarray(cube), 2).numpy,
         lambda: np.sum(cube, axis=2)),
        ("max f32 (4096,1024) all", voq.max(voq.asarray(wide)).numpy, lambda: np.max(wide)),
        ("max f32 (4096,1024) dim 0", voq.max(voq.asarray(wide), 0).numpy,
         lambda: np.max(wide, axis=0)),
        ("cast i16->u8 2^20", narrowed.numpy,
         lambda: shorts.astype(np.uint8)),
        ("cast i16->u8 2^20 out=", lambda: narrowed.numpy(out=out_u8),
         lambda: np.copyto(out_u8, shorts, casting="unsafe")),
    ]


def record_rows():
    """(name, voq call, blosc2 call) of the record reads; none without blosc2."""
    try:
        import blosc2
    except ImportError:
        print("(python-blosc2 not installed: the record rows are skipped)")
        return []
    record17 = np.dtype([("a", "<f8"), ("b", "<i4"), ("c", "<i4"), ("d", "u1")])  # packed
    record12 = np.dtype([("a", "<f4"), ("b", "<i4"), ("c", "<u2"), ("d", "<i2")])
    rows = []
    for name, dtype in (("read 1M 17-byte records", record17),
                        ("read 1M 12-byte records", record12)):
        data = record_data(dtype, 1_000_000)
        array = voq.compact(data)
        out = np.empty_like(data)
        other = np.empty_like(data)
        # The default block of a 1-d array: as many whole items as fit 32 KiB.
        cparams = {
            "codec": blosc2.Codec.ZSTD,
            "clevel": 3,
            "typesize": dtype.itemsize,
            "blocksize": 32768 // dtype.itemsize * dtype.itemsize,
            "filters": [blosc2.Filter.SHUFFLE],
            "nthreads": 1,
        }
        chunk = blosc2.compress2(data.tobytes(), **cparams)
        rows.append((name, lambda a=array, o=out: a.numpy(out=o),
                     lambda c=chunk, o=other: blosc2.decompress2(c, dst=o, nthreads=1)))
    return rows


def main():
    rng = np.random.default_rng(0)
    print(f"{'row':<30} {'voq ms':>8} {'peer ms':>8} {'speed':>6}  (peer / voq)")
    for name, ours, peer in numpy_rows(rng) + record_rows():
        ours()
        peer()
        voq_s, peer_s, speed = paired(ours, peer)
        print(f"{name:<30} {voq_s * 1e3:8.3f} {peer_s * 1e3:8.3f} {speed:6.2f}")


if __name__ == "__main__":
    main()
