"""Read-plan graph families, each read on every road, as JSON lines.

    python3 bench/plan_families.py [--quick] [--family NAME ...] [--skip N]
                                   [--omit SIZE/ROAD ...]
    python3 bench/plan_families.py --list

Run by bench/compare_builds.py (`make bench-compare`) once per build of the
module, which sets the build on PYTHONPATH; it can also run alone. Each
family builds a lazy graph over data made here, at one or more sizes, and
reads it on each of its roads:

  whole      x.numpy()
  region     a 1/16 box of x (a middle quarter of each of the first two dims,
             a middle sixteenth of a 1-d x), read with x[...]
  element    one element, x[i, j]
  row        one row, x[i]
  sum        voq.sum(x).item()
  sum_dimD   voq.sum(x, dim=D).numpy(), for each dim D
  compact    voq.compact(x)
  write      voq.write_array(x, io.BytesIO())

and a few roads of their own (max, a loop of row bands). Each road prints
one line {"family", "size", "road", "status", "ms", "runs", "elements",
"decodes", "peak_mib"}: ms is the fastest of RUNS reads or more, elements and
decodes are the module's counters over the first read, peak_mib is how far
the resident set grew above where it stood before the road (where Linux
lets a process reset its high-water mark). status is "ok", "timeout" (the
road took more than TIMEOUT seconds, over_ms), "n/a" (this build has no such
operation) or "error". Before each road a {"start": ...} line names it, so
that a driver that has to kill a read stuck in native code knows which road
it was and can go on with --skip.
"""

import argparse
import ctypes
import io
import json
import signal
import sys
import time

import numpy as np

import voq

RUNS = 3
# Repeats stop once a road has spent this long, so a slow road costs one read;
# a fast one repeats until it has spent FAST_SECONDS, for a steadier minimum.
REPEAT_SECONDS = 2.0
FAST_SECONDS = 0.1
MAX_RUNS = 200
TIMEOUT = 20
COUNTERS = ctypes.CDLL(voq.__file__)
for _name in ("voq_elements_computed", "voq_blocks_decoded"):
    getattr(COUNTERS, _name).restype = ctypes.c_uint64


class Timeout(Exception):
    pass


def _raise_timeout(signum, frame):
    raise Timeout()


def counters():
    return COUNTERS.voq_elements_computed(), COUNTERS.voq_blocks_decoded()


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise OSError(field)


def reset_peak():
    """The resident set now in KiB, after resetting its high-water mark;
    None where the kernel does not allow the reset."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return _status_kib("VmRSS")
    except OSError:
        return None


def peak_mib(base_kib):
    if base_kib is None:
        return None
    try:
        return round(max(0, _status_kib("VmHWM") - base_kib) / 1024, 1)
    except OSError:
        return None


# Roads: name -> function of the graph. A road that does not apply to a
# graph's rank is left out by `standard_roads`.

def middle_box(shape):
    """A box of 1/16 of the elements in the middle of `shape`."""
    if len(shape) == 1:
        n = shape[0]
        return (slice(n * 7 // 16, n * 8 // 16),)
    return tuple(slice(n * 3 // 8, n * 5 // 8) for n in shape[:2]) + (slice(None),) * (
        len(shape) - 2)


def standard_roads(shape):
    roads = {"whole": lambda x: x.numpy()}
    roads["region"] = lambda x: x[middle_box(shape)]
    if len(shape) >= 1:
        middle = tuple(n // 2 for n in shape)
        roads["element"] = lambda x: x[middle]
    if len(shape) >= 2:
        roads["row"] = lambda x: x[shape[0] // 2]
    roads["sum"] = lambda x: voq.sum(x).item()
    for d in range(len(shape)):
        roads[f"sum_dim{d}"] = lambda x, d=d: voq.sum(x, dim=d).numpy()
    roads["compact"] = lambda x: voq.compact(x)
    roads["write"] = lambda x: voq.write_array(x, io.BytesIO())
    return roads


# Graphs. Each family is a list of (size label, maker, road names or None
# for all the standard roads, extra roads); a maker returns the lazy graph.
# The default sizes make most roads take 10 to 200 ms on a current build.

def stencil_step(x):
    m0, m1 = x.shape

    def s(a, b, c, d):
        return voq.slice(x, (slice(a, b), slice(c, d)))

    return (s(0, m0 - 2, 1, m1 - 1) + s(2, m0, 1, m1 - 1) + s(1, m0 - 1, 0, m1 - 2)
            + s(1, m0 - 1, 2, m1)) * 0.25


def slice_average(x):
    m = x.shape[0]
    return (voq.slice(x, (slice(0, m - 1),)) + voq.slice(x, (slice(1, m),))) * 0.5


def roll_average(x):
    return (voq.roll(x, 1) + voq.roll(x, 2)) * 0.5


def row_mean_step(x):
    return (x - voq.mean(x, dim=1, keepdim=True) * 0.5) * 1.01


def column_mean_step(x):
    return (x - voq.mean(x, dim=0, keepdim=True) * 0.5) * 1.01


def global_mean_step(x):
    return x - voq.mean(x) * 0.5


def diamond_step(x):
    a = x * 1.0001 + 0.5
    b = x * 0.9999 - 0.5
    return (a + b) * 0.5


def rank_one_step(x):
    return (x * 0.5 + voq.sum(x, dim=1, keepdim=True) * voq.sum(x, dim=0, keepdim=True)
            * 1e-9)


def symmetric_step(x):
    return (x.T + x) * 0.5


def repeated(step, x, depth):
    for _ in range(depth):
        x = step(x)
    return x


def rng(seed=0):
    return np.random.default_rng(seed)


def z_score(x):
    return (x - voq.mean(x, 1, keepdim=True)) / voq.std(x, 1, keepdim=True)


def example_a(rows):
    c = voq.compact(np.ones((4, rows)), params={"block_shape": [1, 184]})
    return voq.reshape(c, (-1,)) + voq.reshape(c, (-1,))


def example_b(cols):
    d = voq.compact(rng().standard_normal((10, cols)), params={"block_shape": [10, 512]})
    x = d - voq.sum(d, dim=0, keepdim=True)
    x = x - voq.mean(x, dim=1, keepdim=True)
    return x - voq.mean(x, dim=0, keepdim=True)


def example_c(shape, depth=4):
    x = voq.compact(rng().random(shape))
    for _ in range(depth):
        x = voq.sum(voq.stack([voq.roll(x, j - 8, 0) for j in range(16)]), dim=0) / 16
    return x


def column_sums(n, k):
    x = voq.compact(rng().random((n, n)))
    return voq.stack([voq.sum(voq.slice(x, (slice(0, n), slice(j, j + 1))))
                      for j in range(k)])


def prefix_sums(rows, k):
    x = repeated(row_mean_step, voq.compact(rng().random((rows, 1024))), 2)
    step = rows // k
    return voq.stack([voq.sum(voq.slice(x, (slice(0, step * (j + 1)), slice(0, 1024))))
                      for j in range(k)])


def parts_of_one_input(shape, k, kind, dim=None):
    """Reductions of k row parts of one Compact, stacked: prefixes,
    suffixes, or the two in turn."""
    rows, cols = shape
    x = voq.compact(rng().random(shape))
    step = rows // k

    def part(j):
        if kind == "suffixes" or (kind == "mixed" and j % 2):
            return slice(j * step, rows)
        return slice(0, (j + 1) * step)
    return voq.stack([voq.sum(voq.slice(x, (part(j), slice(0, cols))), dim=dim)
                      for j in range(k)])


def mins_of_plane_parts(shape, k):
    """Sums of the row mins of k parts of the rows of each plane of a
    `where` chain over a 3-d Compact: prefixes and suffixes in turn."""
    planes, rows, cols = shape
    x = voq.compact(rng().random(shape).astype(np.float32))
    y = voq.where(x > 0.5, x, x * -1.0)
    step = rows // k

    def part(j):
        return slice(j * step, rows) if j % 2 else slice(0, (j + 1) * step)
    return voq.stack([voq.sum(voq.min(voq.slice(y, (slice(0, planes), part(j), slice(0, cols))),
                                      dim=2)) for j in range(k)])


def split_rows(shape):
    """A 3-d chain seen as 2-d: its first two dims joined, its last kept."""
    x = voq.compact(rng().random(shape))
    return voq.reshape(x * 1.01 + 0.5, (shape[0] * shape[1], shape[2]))


def even_then_odd_rows(shape):
    """A chain's even rows, then its odd ones, through three dims."""
    x = voq.compact(rng().random(shape)) * 1.01 + 0.5
    split = voq.reshape(x, (shape[0] // 2, 2, shape[1]))
    return voq.reshape(voq.permute_dims(split, (1, 0, 2)), shape)


def strips(n, width):
    """Two n x n arrays in column blocks `width` wide."""
    return [voq.compact(rng(seed).random((n, n)), params={"block_shape": [n, width]})
            for seed in range(2)]


def joined_rows_of_strips(n, width):
    """Pairs of rows of a chain over column strips, joined into one."""
    a, b = strips(n, width)
    return voq.reshape(a * 2 + b, (n // 2, 2 * n))


def pair_sums_of_strips(n, width):
    """The sum of each pair of rows of a graph naming an array twice, over
    column strips."""
    a, b = strips(n, width)
    pairs = voq.permute_dims(voq.reshape(a * b + a, (n // 2, 2, n)), (1, 0, 2))
    return voq.sum(pairs, dim=0)


def scaled_column_sums(n, k):
    """k column sums of scaled copies of one array, stacked."""
    x = voq.compact(rng().random((n, n)))
    return voq.stack([voq.sum(x * float(j + 1), dim=0) for j in range(k)])


def bands(x, rows=64):
    for row in range(0, x.shape[0], rows):
        x[row:row + rows]


WHOLE = ["whole"]
MAX = {"max": lambda x: voq.max(x).item()}
BANDS = {"bands64": bands}


def families(quick):
    """name -> list of (size label, maker, road names or None, extra roads)."""
    q = quick
    n_stencil = 200 if q else 1000
    n_moving = 10**5 if q else 10**6
    rows_mean = 256 if q else 2048
    rows_col = 2048 if q else 16384
    n_global = 1 << (16 if q else 20)
    n_diamond = 256 if q else 1024
    rows_z = 512 if q else 4096
    a_cols = 1 << (16 if q else 20)
    b_cols = 49536 if q else 495360
    c_shape = (128, 256) if q else (512, 1024)
    d_rows = 2048 if q else 16384
    f_cols = 1 << (15 if q else 19)
    g_n = 256 if q else 2048
    h_rows = 384 if q else 3072
    rank_shape = (1024, 1024) if q else (4096, 2048)  # 64 MiB of f64
    n_sym = 256 if q else 724  # about 4 MiB of f64
    split_shape = (16, 64, 512) if q else (64, 256, 512)  # 64 MiB of f64
    regroup_shape = (1024, 512) if q else (8192, 1024)
    n_strips = 768 if q else 3072  # 72 MiB of f64 in 3.4 MiB strips
    parts_shape = (1024, 1024) if q else (8192, 2048)  # 128 MiB of f64
    small_parts = (256, 512) if q else (512, 2048)  # within the budget
    planes_shape = (4, 1024, 256) if q else (4, 8192, 256)  # 32 MiB of f32
    return {
        "stencil": [
            (f"{n_stencil}^2 d{depth}",
             lambda depth=depth: repeated(stencil_step,
                                          voq.asarray(rng().standard_normal((n_stencil,) * 2)),
                                          depth), None, {})
            for depth in (4, 8)],
        "moving-slice": [
            (f"{n_moving} d16",
             lambda: repeated(slice_average, voq.asarray(rng().standard_normal(n_moving)), 16),
             None, {})],
        "moving-roll": [
            (f"{n_moving} d16",
             lambda: repeated(roll_average, voq.asarray(rng().standard_normal(n_moving)), 16),
             None, {})],
        "row-mean": [
            (f"{rows_mean}x1024 d{depth}",
             lambda depth=depth: repeated(row_mean_step,
                                          voq.compact(rng().standard_normal((rows_mean, 1024))),
                                          depth), None, BANDS)
            for depth in (8, 32)],
        # The column-mean recurrence over an in-memory array (example e).
        "col-mean": [
            (f"{rows_col}x1024 d2",
             lambda: repeated(column_mean_step, voq.asarray(rng().random((rows_col, 1024))), 2),
             None, {})],
        "global-mean": [
            (f"{n_global} d4",
             lambda: repeated(global_mean_step, voq.compact(rng().standard_normal(n_global)), 4),
             None, {})],
        "diamond": [
            (f"{n_diamond}^2 d{depth}",
             lambda depth=depth: repeated(
                 diamond_step, voq.compact(rng().standard_normal((n_diamond,) * 2)), depth),
             None, {})
            for depth in (8, 16)],
        "z-score": [
            (f"{rows_z}x1024",
             lambda: z_score(voq.compact(rng().standard_normal((rows_z, 1024)))), None, {})],
        "ex-a-reshape-add": [
            (f"4x{a_cols} b184", lambda: example_a(a_cols), None, {})],
        "ex-b-centred": [
            (f"10x{b_cols}", lambda: example_b(b_cols),
             ["whole", "region", "element", "sum", "compact"], MAX)],
        "ex-c-roll-stack": [
            (f"{c_shape[0]}x{c_shape[1]} d4", lambda: example_c(c_shape), None, {})],
        # Example d: sum(a - mean(a, 1, keep), dim=0) is this graph's sum_dim0.
        "ex-d-centred-rows": [
            (f"{d_rows}x1024",
             lambda: (lambda a: a - voq.mean(a, dim=1, keepdim=True))(
                 voq.compact(rng().random((d_rows, 1024)))), None, {})],
        "ex-f-row-mean-wide": [
            (f"16x{f_cols} d8",
             lambda: repeated(row_mean_step, voq.compact(rng().random((16, f_cols))), 8),
             None, {})],
        "ex-g-column-sums": [
            (f"{g_n}^2 k={g_n} stacked", lambda: column_sums(g_n, g_n), WHOLE, {}),
            (f"{g_n}^2 sum dim0",
             lambda: voq.compact(rng().random((g_n, g_n))), ["sum_dim0"], {})],
        "ex-h-prefix-sums": [
            (f"{h_rows}x1024 k={h_rows // 3}", lambda: prefix_sums(h_rows, h_rows // 3),
             WHOLE, {})],
        "parts-of-one-input": [
            (f"{parts_shape[0]}x{parts_shape[1]} {kind} k={k}" + (" dim0" if dim == 0 else ""),
             lambda kind=kind, k=k, dim=dim: parts_of_one_input(parts_shape, k, kind, dim),
             ["whole", "sum", "compact"], {})
            for kind, k, dim in (("suffixes", 1024, None), ("mixed", 256, None),
                                 ("prefixes", 1024, 0))] + [
            (f"{small_parts[0]}x{small_parts[1]} suffixes k=256",
             lambda: parts_of_one_input(small_parts, 256, "suffixes"), ["whole", "sum"], {}),
            ("x".join(map(str, planes_shape)) + " plane part mins k=4",
             lambda: mins_of_plane_parts(planes_shape, 4), ["whole", "sum"], {})],
        "rank-one": [
            (f"{rank_shape[0]}x{rank_shape[1]} d8",
             lambda: repeated(rank_one_step, voq.compact(rng().random(rank_shape)), 8),
             ["compact", "element", "row", "sum"], {})],
        "regroup": [
            ("x".join(map(str, split_shape)) + " joined",
             lambda: split_rows(split_shape), None, {}),
            ("x".join(map(str, regroup_shape)) + " even-odd",
             lambda: even_then_odd_rows(regroup_shape), None, {}),
            (f"{n_strips}^2 b{n_strips}x144 joined",
             lambda: joined_rows_of_strips(n_strips, 144), None, {}),
            (f"{n_strips}^2 b{n_strips}x144 pair sums",
             lambda: pair_sums_of_strips(n_strips, 144), None, {})],
        "stacked-sums": [
            (f"{g_n}^2 k=8", lambda: scaled_column_sums(g_n, 8), None, {})],
        "symmetric": [
            (f"{n_sym}^2 d32",
             lambda: repeated(symmetric_step, voq.compact(rng().random((n_sym, n_sym))), 32),
             None, {})],
    }


def measure(road, x):
    """One JSON-ready record of reading `x` on `road`."""
    base = reset_peak()
    signal.alarm(TIMEOUT)
    try:
        before = counters()
        start = time.perf_counter()
        road(x)
        times = [time.perf_counter() - start]
        after = counters()
        while (len(times) < RUNS or sum(times) < FAST_SECONDS) and len(times) < MAX_RUNS and (
                sum(times) + min(times) < REPEAT_SECONDS):
            start = time.perf_counter()
            road(x)
            times.append(time.perf_counter() - start)
    except Timeout:
        return {"status": "timeout", "over_ms": TIMEOUT * 1000}
    except (AttributeError, TypeError, NotImplementedError) as error:
        # An operation or argument this build does not have.
        return {"status": "n/a", "error": f"{type(error).__name__}: {error}"}
    except Exception as error:  # reported, so that the other roads still run
        return {"status": "error", "error": f"{type(error).__name__}: {error}"}
    finally:
        signal.alarm(0)
    return {"status": "ok", "ms": round(min(times) * 1e3, 3), "runs": len(times),
            "elements": after[0] - before[0], "decodes": after[1] - before[1],
            "peak_mib": peak_mib(base)}


def emit(record):
    print(json.dumps(record), flush=True)


def run_family(name, sizes, skip, omit):
    """Reads every road of every size of one family but those named in
    `omit` ("size/road"); the first `skip` of the others (counted across
    sizes) are passed over."""
    index = 0
    for size, maker, names, extra in sizes:
        try:
            graph = maker()
        except Exception as error:
            # Reported once for the size, as a road of its own.
            emit({"family": name, "size": size, "road": "graph",
                  "status": "n/a" if isinstance(error, (AttributeError, TypeError)) else "error",
                  "error": f"{type(error).__name__}: {error}"})
            continue
        roads = standard_roads(graph.shape)
        if names is not None:
            roads = {road: roads.get(road) for road in names}
        roads.update(extra)
        for road, function in roads.items():
            if f"{size}/{road}" in omit:
                continue
            index += 1
            if index <= skip:
                continue
            key = {"family": name, "size": size, "road": road}
            emit({"start": key})
            if function is None:
                emit(key | {"status": "n/a", "error": "no such road"})
            else:
                emit(key | measure(function, graph))
        del graph


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes")
    parser.add_argument("--family", action="append", help="only this family (repeatable)")
    parser.add_argument("--skip", type=int, default=0,
                        help="pass over the first N roads of the (one) family")
    parser.add_argument("--omit", action="append", default=[], metavar="SIZE/ROAD",
                        help="leave out this road (repeatable)")
    parser.add_argument("--list", action="store_true", help="print the family names")
    args = parser.parse_args()
    table = families(args.quick)
    if args.list:
        print("\n".join(table))
        return
    chosen = args.family or list(table)
    unknown = [name for name in chosen if name not in table]
    if unknown:
        sys.exit(f"unknown family: {', '.join(unknown)}")
    signal.signal(signal.SIGALRM, _raise_timeout)
    for name in chosen:
        run_family(name, table[name], args.skip, set(args.omit))


if __name__ == "__main__":
    main()
