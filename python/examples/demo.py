"""A short tour of voq: compress a smooth 2048 x 2048 float64 field into
independently compressed blocks, report how small it got, and read a random
region back (decoding only the blocks it touches), checked against NumPy; then
write it to a .voq file and read a region through a memory map of that file;
last, build a lazy chain of views over the compressed array and read it."""

import os
import tempfile
import time

import numpy as np

import voq


def smooth_field(n):
    y, x = np.mgrid[0:n, 0:n] / n
    return (
        np.sin(6.0 * x) * np.cos(4.0 * y)
        + 0.5 * np.exp(-((x - 0.3) ** 2 + (y - 0.6) ** 2) * 20.0)
        + 0.1 * x * y
    )


def check(label, values, expected):
    same = np.array_equal(values, expected)
    print(f"{label}: {'identical to NumPy' if same else 'DIFFERENT from NumPy'}")
    if not same:
        raise SystemExit(1)


def main():
    data = smooth_field(2048)
    print(
        f"voq {voq.__version__}: {data.shape[0]} x {data.shape[1]} {data.dtype}, "
        f"{data.nbytes / 2**20:.1f} MiB"
    )

    start = time.perf_counter()
    compact = voq.compact(data, params={"compression_level": 3, "filters": ["byte-shuffle"]})
    elapsed = time.perf_counter() - start
    print(f"compacted in {elapsed * 1000:.0f} ms: {compact!r}")

    rng = np.random.default_rng()
    rows = sorted(rng.integers(0, 2048, size=2))
    cols = sorted(rng.integers(0, 2048, size=2))
    region = (slice(rows[0], rows[1] + 1), slice(cols[0], cols[1] + 1))
    start = time.perf_counter()
    values = compact[region]
    elapsed = time.perf_counter() - start
    check(
        f"read rows {rows[0]}..{rows[1]}, columns {cols[0]}..{cols[1]} "
        f"({values.size} values) in {elapsed * 1000:.1f} ms",
        values,
        data[region],
    )

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "field.voq")
        voq.write_array(compact, path)
        size = os.path.getsize(path)
        print(
            f"wrote field.voq in a temporary folder (deleted at the end): "
            f"{size / 2**20:.2f} MiB, compression ratio {data.nbytes / size:.2f}"
        )
        mapped = voq.read_array(path, mmap=True)
        check("the same region read from its memory map", mapped[region], data[region])
        del mapped

    # Views are lazy: building the chain reads nothing; reading a region of it
    # decodes only the compressed blocks under that region.
    chain = voq.flip(compact.T.slice((slice(256, 1792), slice(0, 1024))), 1)
    print(f"lazy view chain: {chain!r}")
    start = time.perf_counter()
    values = chain[100:400, 200:600]
    elapsed = time.perf_counter() - start
    check(
        f"read a 300 x 400 region of it in {elapsed * 1000:.1f} ms",
        values,
        np.flip(data.T[256:1792, 0:1024], 1)[100:400, 200:600],
    )


if __name__ == "__main__":
    main()
