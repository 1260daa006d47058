"""One-operand operations over 2^24-element contiguous f32 and f64 arrays,
read with `.numpy()`, beside NumPy's function on the same data.

    make bench-python      (or: python3 bench/unary_bench.py)

Each row runs the two computations alternately and prints medians of the
times and of the per-pair ratio, which a loaded machine disturbs far less
than separate timings. Both sides allocate their output. NumPy's `round`
ties to even while voq's ties away from zero; the row compares the cost
only. `negative`, `absolute`, `clamp` and `sqrt` are memory-bound; `exp`
and `log` show what one libm call per element costs against NumPy's vector
routines; `round`, `ceil` and `floor` the rounding kernels against NumPy's.
"""

import statistics
import time

import numpy as np

import voq

N = 1 << 24
PAIRS = 7


def side_by_side(run_voq, run_numpy):
    voq_times, numpy_times, ratios = [], [], []
    for _ in range(PAIRS):
        start = time.perf_counter()
        run_voq()
        t_voq = time.perf_counter() - start
        start = time.perf_counter()
        run_numpy()
        t_numpy = time.perf_counter() - start
        voq_times.append(t_voq)
        numpy_times.append(t_numpy)
        ratios.append(t_numpy / t_voq)
    return statistics.median(voq_times), statistics.median(numpy_times), statistics.median(ratios)


CASES = [
    ("sqrt", voq.sqrt, np.sqrt),
    ("negative", voq.negative, np.negative),
    ("absolute", voq.absolute, np.absolute),
    ("round", voq.round, np.round),
    ("ceil", voq.ceil, np.ceil),
    ("floor", voq.floor, np.floor),
    ("exp", voq.exp, np.exp),
    ("log", voq.log, np.log),
    ("clamp", lambda a: voq.clamp(a, 0.75, 1.5), lambda d: np.clip(d, 0.75, 1.5)),
]


def main():
    rng = np.random.default_rng(0)
    print(f"{'op':<10} {'dtype':<6} {'voq ms':>8} {'numpy ms':>9} {'voq/numpy throughput':>21}")
    for dtype in (np.float32, np.float64):
        data = rng.uniform(0.5, 2.0, N).astype(dtype)
        source = voq.asarray(data)
        for name, op, numpy_op in CASES:
            voq_s, numpy_s, ratio = side_by_side(lambda: op(source).numpy(), lambda: numpy_op(data))
            print(f"{name:<10} {np.dtype(dtype).name:<6} {voq_s * 1e3:8.1f} {numpy_s * 1e3:9.1f} "
                  f"{ratio:21.2f}")


if __name__ == "__main__":
    main()
