"""Archive throughput from Python: write and read a 64 MiB f64 array of smooth
data through a path (into memory and memory-mapped) and through io.BytesIO.

    make bench-python      (or: python3 bench/archive_bench.py)

Figures are array bytes per second, best of several runs; the C++ figures of
the same operations come from `make bench` (voq_archive_bench).
"""

import io
import os
import tempfile
import time

import numpy as np

import voq

N = 64 * 2**20 // 8
RUNS = 5


def smooth_f64():
    i = np.arange(N, dtype=np.float64)
    noise = np.random.default_rng(2024).uniform(-1e-3, 1e-3, N)
    return 1000.0 * np.sin(2.0 * np.pi * i / 4096.0) + noise


def best(function):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def report(name, seconds, nbytes=None):
    rate = f"{nbytes / seconds / 1e9:7.2f} GB/s" if nbytes else ""
    print(f"{name:<48} {seconds * 1e3:8.2f} ms {rate}")


def main():
    data = smooth_f64()
    compact = voq.compact(data)
    lazy = voq.asarray(data)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.voq")

        def write_path(array):
            if os.path.exists(path):
                os.remove(path)
            voq.write_array(array, path)

        report("write, path, compact source (copies blocks)", best(lambda: write_path(compact)),
               data.nbytes)
        report("write, path, lazy source (compresses)", best(lambda: write_path(lazy)), data.nbytes)
        print(f"archive size: {os.path.getsize(path) / 2**20:.1f} MiB")
        report("read, path, into memory", best(lambda: voq.read_array(path)), data.nbytes)
        report("open, path, memory-mapped (maps, reads nothing)",
               best(lambda: voq.read_array(path, mmap=True)))
        report("read + numpy(), path, into memory",
               best(lambda: voq.read_array(path).numpy()), data.nbytes)
        report("read + numpy(), path, memory-mapped",
               best(lambda: voq.read_array(path, mmap=True).numpy()), data.nbytes)

        def write_bytesio():
            sink = io.BytesIO()
            voq.write_array(compact, sink)
            return sink

        report("write, io.BytesIO, compact source", best(write_bytesio), data.nbytes)
        blob = write_bytesio().getvalue()
        report("read, io.BytesIO", best(lambda: voq.read_array(io.BytesIO(blob))), data.nbytes)


if __name__ == "__main__":
    main()
