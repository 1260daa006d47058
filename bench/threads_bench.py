"""Python threads reading one lazy expression over shared `Compact` arrays.

    make bench-python      (or: python3 bench/threads_bench.py [THREADS])

Three (4096, 2048) f64 `Compact` arrays a, b and c are shared by every
thread; the work is `sum(a*b + c)` over each of THREADS row bands (default:
the usable cores, at most 8). One thread sums all the bands in turn, then
THREADS threads sum one band each; reads release the interpreter lock, so the
threads run at once. The two runs alternate and the medians are printed with
their ratio (speed-up = one thread's time / the threads' time), which a loaded
machine disturbs far less than separate timings.
"""

import os
import sys
import threading
import time

import numpy as np

import voq

ROWS, COLS = 4096, 2048
PAIRS = 5


def smooth(seed):
    y, x = np.mgrid[0:ROWS, 0:COLS] / COLS
    return np.sin(3.0 * x + seed) * np.cos(2.0 * y - seed) + 0.01 * seed


def band_sum(expression, band, bands):
    rows = ROWS // bands
    region = (slice(band * rows, (band + 1) * rows), slice(0, COLS))
    return voq.sum(expression.slice(region)).item()


def one_thread(expression, bands):
    return [band_sum(expression, band, bands) for band in range(bands)]


def many_threads(expression, bands):
    results = [None] * bands

    def work(band):
        results[band] = band_sum(expression, band, bands)

    threads = [threading.Thread(target=work, args=(band,)) for band in range(bands)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def main():
    cores = len(os.sched_getaffinity(0))
    bands = int(sys.argv[1]) if len(sys.argv) > 1 else min(cores, 8)
    params = {"block_shape": [256, 256]}
    a, b, c = (voq.compact(smooth(seed), params=params) for seed in (1, 2, 3))
    expression = a * b + c
    expected = one_thread(expression, bands)

    single, threaded, ratios = [], [], []
    for _ in range(PAIRS):
        start = time.perf_counter()
        one_thread(expression, bands)
        middle = time.perf_counter()
        results = many_threads(expression, bands)
        end = time.perf_counter()
        assert results == expected, "the threads summed other values"
        single.append(middle - start)
        threaded.append(end - middle)
        ratios.append(single[-1] / threaded[-1])
    print(
        f"sum(a*b + c) over {bands} bands of ({ROWS}, {COLS}) f64 Compact arrays, "
        f"{cores} usable cores, load average {os.getloadavg()[0]:.1f}:"
    )
    print(
        f"  1 thread {np.median(single) * 1000:7.1f} ms   {bands} threads "
        f"{np.median(threaded) * 1000:7.1f} ms   speed-up {np.median(ratios):.2f}x"
    )


if __name__ == "__main__":
    main()
