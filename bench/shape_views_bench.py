"""Full reads of lazy shape views of the demo array (2048 x 2048 f64, smooth),
next to NumPy doing the same view and copying it into a contiguous array.

    make bench-python      (or: python3 bench/shape_views_bench.py)

Each voq row reads the whole view into a new NumPy array through the chain.
A reshape reads its input piecewise: leading new dimensions that coincide with
input dimensions are read as whole ranges, every other one index at a time, so
`flatten()` of a 2-d compressed array costs one input read (one block decode)
per element. The last line measures that cost on a 512 x 512 array against a
plain full read of the same array.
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

    small = voq.compact(data[:512, :512])
    full_ms = best(lambda: small.numpy()) * 1e3
    start = time.perf_counter()
    small.flatten().numpy()
    flat_ms = (time.perf_counter() - start) * 1e3
    print(f"512 x 512 compact array: full read {full_ms:.2f} ms; flatten().numpy() {flat_ms:.1f} ms "
          f"(ratio {flat_ms / full_ms:.0f})")


if __name__ == "__main__":
    main()
