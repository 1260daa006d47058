"""A short tour of voq: compress a smooth 2048 x 2048 float64 field into
independently compressed blocks, report how small it got, and read a random
region back (decoding only the blocks it touches), checked against NumPy; then
write it to a .voq file and read a region through a memory map of that file."""

import io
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


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def compressed_size(array, resident_before, resident_after):
    """Bytes of the compressed array: exact when the archive writer is
    available, else the growth of resident memory across the compaction."""
    if hasattr(voq, "write_array"):
        buffer = io.BytesIO()
        voq.write_array(array, buffer)
        return buffer.tell(), "archive size"
    return max(resident_after - resident_before, 1), "approximate, from resident memory"


def main():
    data = smooth_field(2048)
    print(
        f"voq {voq.__version__}: {data.shape[0]} x {data.shape[1]} {data.dtype}, "
        f"{data.nbytes / 2**20:.1f} MiB"
    )

    before = resident_bytes()
    start = time.perf_counter()
    compact = voq.compact(data, params={"compression_level": 3, "filters": ["byte-shuffle"]})
    elapsed = time.perf_counter() - start
    size, how = compressed_size(compact, before, resident_bytes())
    print(f"compacted in {elapsed * 1000:.0f} ms: {compact!r}")
    print(f"compression ratio: {data.nbytes / size:.2f} ({size / 2**20:.2f} MiB, {how})")

    rng = np.random.default_rng()
    rows = sorted(rng.integers(0, 2048, size=2))
    cols = sorted(rng.integers(0, 2048, size=2))
    region = (slice(rows[0], rows[1] + 1), slice(cols[0], cols[1] + 1))
    start = time.perf_counter()
    values = compact[region]
    elapsed = time.perf_counter() - start
    same = np.array_equal(values, data[region])
    print(
        f"read rows {rows[0]}..{rows[1]}, columns {cols[0]}..{cols[1]} "
        f"({values.size} values) in {elapsed * 1000:.1f} ms: "
        f"{'identical to NumPy' if same else 'DIFFERENT from NumPy'}"
    )
    if not same:
        raise SystemExit(1)

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "field.voq")
        voq.write_array(compact, path)
        mapped = voq.read_array(path, mmap=True)
        values = mapped[region]
        same = np.array_equal(values, data[region])
        print(
            f"wrote {path.rsplit(os.sep, 1)[-1]} ({os.path.getsize(path) / 2**20:.2f} MiB); "
            f"the same region read from its memory map: "
            f"{'identical to NumPy' if same else 'DIFFERENT from NumPy'}"
        )
        del mapped
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
