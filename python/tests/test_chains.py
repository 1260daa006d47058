"""Chains that mix keepdim reductions, broadcasts, where and elementwise
operations over compact inputs with small blocks, read in many pieces,
checked against NumPy."""

import io

import numpy as np
import pytest

import voq
from support import blocks_decoded, elements_folded

SHAPE = (24, 40)
PARAMS = {"block_shape": [4, 8], "read_size": 256}
REDUCTIONS = ("mean", "max", "min", "sum", "std")


def numpy_keep(op, value, dims):
    return getattr(np, op)(value, axis=dims, keepdims=True)


def voq_keep(op, value, dims, rng):
    if rng.integers(0, 2):
        return getattr(value, op)(dims, keepdim=True)
    return getattr(voq, op)(value, dim=dims, keepdim=True)


def random_chain(rng, leaves, depth):
    """A (voq array, NumPy array) pair of shape SHAPE built at random."""
    if depth == 0:
        return leaves[int(rng.integers(0, len(leaves)))]
    lazy, eager = random_chain(rng, leaves, depth - 1)
    op = REDUCTIONS[int(rng.integers(0, len(REDUCTIONS)))]
    dims = [(0,), (1,), (0, 1)][int(rng.integers(0, 3))]
    kept, kept_eager = voq_keep(op, lazy, dims, rng), numpy_keep(op, eager, dims)
    form = int(rng.integers(0, 5))
    if form == 0:  # centre on the reduction
        return lazy - kept, eager - kept_eager
    if form == 1:  # scale by it, kept away from zero
        scale, scale_eager = abs(kept) + 1.0, np.abs(kept_eager) + 1.0
        return lazy / scale, eager / scale_eager
    if form == 2:  # select against it
        other, other_eager = random_chain(rng, leaves, depth - 1)
        return (voq.where(lazy > kept, lazy, other),
                np.where(eager > kept_eager, eager, other_eager))
    if form == 3:  # an explicit broadcast of it
        return (voq.broadcast(kept, SHAPE) * 0.5 + lazy,
                np.broadcast_to(kept_eager, SHAPE) * 0.5 + eager)
    # a reduction over dim 1 reshaped into a column
    rows = getattr(lazy, op)(1).reshape((SHAPE[0], 1))
    return lazy + rows, eager + getattr(np, op)(eager, axis=1).reshape(SHAPE[0], 1)


def test_random_chains_over_compact_inputs_match_numpy():
    rng = np.random.default_rng(24)
    data = [rng.standard_normal(SHAPE) * 10.0 for _ in range(2)]
    leaves = [(voq.compact(d, params=PARAMS), d) for d in data]
    for case in range(30):
        lazy, eager = random_chain(rng, leaves, depth=1 + case % 3)
        note = f"case {case}: {lazy!r}"
        # Reductions sum in another order than NumPy's.
        np.testing.assert_allclose(lazy.numpy(), eager, rtol=1e-9, atol=1e-9, err_msg=note)
        np.testing.assert_allclose(lazy.sum().item(), eager.sum(), rtol=1e-9, atol=1e-6,
                                   err_msg=note)
        index = (slice(3, 17), slice(5, 38))
        np.testing.assert_allclose(lazy.numpy(index), eager[index], rtol=1e-9, atol=1e-9,
                                   err_msg=note)


def random_view(rng, lazy, eager):
    """One random shape view of both the voq array and its NumPy counterpart."""
    n = eager.ndim
    dim = int(rng.integers(0, n))
    op = int(rng.integers(0, 11))
    if op == 0:
        row = int(2 ** rng.integers(3, 7))
        shape = (eager.size // row, row) if eager.size % row == 0 else (eager.size,)
        return voq.reshape(lazy, shape), eager.reshape(shape)
    if op == 1:
        order = [int(d) for d in rng.permutation(n)]
        return voq.permute_dims(lazy, order), np.transpose(eager, order)
    if op == 2:
        return voq.flip(lazy, dim), np.flip(eager, dim)
    if op == 3:
        shift = int(rng.integers(-5, 6))
        return voq.roll(lazy, shift, dim), np.roll(eager, shift, dim)
    if op == 4 and n < 4:
        return voq.insert_dim(lazy, dim), np.expand_dims(eager, dim)
    if op == 5 and 1 in eager.shape and n > 1:
        one = eager.shape.index(1)
        return voq.remove_dim(lazy, one), np.squeeze(eager, one)
    if op == 6 and eager.size < 4000:
        return voq.tile(lazy, 2, dim), np.concatenate([eager, eager], dim)
    if op == 7 and eager.size < 4000:
        return voq.repeat(lazy, 2, dim), np.repeat(eager, 2, dim)
    if op == 8 and eager.size < 4000:
        return (voq.concatenate([lazy, voq.flip(lazy, dim)], dim),
                np.concatenate([eager, np.flip(eager, dim)], dim))
    if op == 9 and eager.size < 4000 and n < 4:
        return voq.stack([lazy, lazy], dim), np.stack([eager, eager], dim)
    if op == 10 and eager.size < 4000 and n < 4:
        shape = eager.shape[:dim] + (3,) + eager.shape[dim:]
        return (voq.broadcast(voq.insert_dim(lazy, dim), shape),
                np.broadcast_to(np.expand_dims(eager, dim), shape))
    return lazy, eager


def test_reductions_read_through_random_views_match_numpy():
    rng = np.random.default_rng(32)
    data = rng.standard_normal(SHAPE) * 10.0
    leaves = [(voq.compact(data, params=PARAMS), data), (voq.asarray(data), data)]
    for case in range(40):
        lazy, eager = leaves[case % 2]
        for _ in range(int(rng.integers(1, 5))):
            lazy, eager = random_view(rng, lazy, eager)
        op = REDUCTIONS[int(rng.integers(0, len(REDUCTIONS)))]
        dims = (int(rng.integers(0, eager.ndim)),)
        chain = lazy - voq_keep(op, lazy, dims, rng)
        want = eager - numpy_keep(op, eager, dims)
        # Reductions sum in another order than NumPy's.
        np.testing.assert_allclose(chain.numpy(), want, rtol=1e-9, atol=1e-9,
                                   err_msg=f"case {case}: {chain!r}")


def elements_computed():
    """The elements the module's reads have computed so far, node by node."""
    import ctypes

    counter = ctypes.CDLL(voq.__file__).voq_elements_computed
    counter.restype = ctypes.c_uint64
    return counter()


def alarm_after(seconds):
    """A watchdog: a read that would not end raises instead of holding the
    suite (reads answer signals between node evaluations)."""
    import signal

    def expired(signum, frame):
        raise TimeoutError("the read did not finish")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    return lambda: (signal.alarm(0), signal.signal(signal.SIGALRM, previous))


@pytest.mark.parametrize("params", [None, {"block_shape": [64], "read_size": 512}])
def test_iterations_that_reuse_their_value_are_read_at_their_node_count(params):
    # 40 steps reach the first nodes along 3**40 and 2**40 paths: a read
    # computes each node once, about 6 nodes a step.
    depth, n = 40, 1000
    rng = np.random.default_rng(5)
    data = rng.random(n) + 0.5
    a = voq.asarray(data) if params is None else voq.compact(data, params=params)
    recurrence, newton = a, a + 1.0
    want_recurrence, want_newton = data, data + 1.0
    for _ in range(depth):
        recurrence = voq.where(recurrence > 1.0, recurrence - a, recurrence + a * 0.25)
        want_recurrence = np.where(want_recurrence > 1.0, want_recurrence - data,
                                   want_recurrence + data * 0.25)
        newton = 0.5 * (newton + a / newton)
        want_newton = 0.5 * (want_newton + data / want_newton)
    cancel = alarm_after(60)
    try:
        for lazy, want in ((recurrence, want_recurrence), (newton, want_newton)):
            before = elements_computed()
            np.testing.assert_array_equal(lazy.numpy(), want)
            assert elements_computed() - before <= 10 * depth * n
            before = elements_computed()
            np.testing.assert_array_equal(lazy[100:900], want[100:900])
            assert lazy[500].item() == want[500]
            assert elements_computed() - before <= 10 * depth * n
    finally:
        cancel()


def counted(read):
    """(elements computed, blocks decoded, result) of one read."""
    elements, blocks = elements_computed(), blocks_decoded()
    result = read()
    return elements_computed() - elements, blocks_decoded() - blocks, result


def smoothing_step(x):
    # 4-neighbour smoothing of slices of one array, as in a Jacobi solver:
    # the four parents of x ask for four different parts of it.
    m0, m1 = x.shape
    s = lambda a, b, c, d: voq.slice(x, (slice(a, b), slice(c, d)))
    return (s(0, m0 - 2, 1, m1 - 1) + s(2, m0, 1, m1 - 1) + s(1, m0 - 1, 0, m1 - 2)
            + s(1, m0 - 1, 2, m1)) * 0.25


def test_a_box_of_a_deep_stencil_computes_its_cone():
    # Each node is computed once over the box of what its parents ask of it:
    # a 64 x 64 box of 32 smoothing steps computes each step over the box
    # grown by one element per side per step (its cone), in every one of
    # its 8 nodes (4 slices, 3 sums, 1 product), at most twice over.
    depth, n, box = 32, 2048, 64
    data = np.random.default_rng(1).standard_normal((n, n))
    x = voq.compact(data)
    want = data
    for _ in range(depth):
        x = smoothing_step(x)
        want = (want[:-2, 1:-1] + want[2:, 1:-1] + want[1:-1, :-2] + want[1:-1, 2:]) * 0.25
    cone = sum((box + 2 * k) ** 2 for k in range(depth))
    at = 900
    cancel = alarm_after(60)
    try:
        elements, _, got = counted(lambda: x[at:at + box, at:at + box])
    finally:
        cancel()
    np.testing.assert_allclose(got, want[at:at + box, at:at + box], rtol=1e-12, atol=1e-12)
    assert elements <= 2 * 8 * cone


@pytest.mark.parametrize("form", ["slice", "roll"])
def test_moving_averages_cost_their_depth(form):
    # The two parents of each step read overlapping parts of its input:
    # 96 steps compute each node once, not once per path.
    depth, n = 96, 20000
    data = np.random.default_rng(2).standard_normal(n)
    x, want = voq.asarray(data), data
    for _ in range(depth):
        if form == "slice":
            m = x.shape[0]
            x = (voq.slice(x, (slice(0, m - 1),)) + voq.slice(x, (slice(1, m),))) * 0.5
            want = (want[:-1] + want[1:]) * 0.5
        else:
            x = (voq.roll(x, 1) + voq.roll(x, 2)) * 0.5
            want = (np.roll(want, 1) + np.roll(want, 2)) * 0.5
    cancel = alarm_after(60)
    try:
        elements, _, got = counted(x.numpy)
    finally:
        cancel()
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    assert elements <= 6 * depth * n


RECURRENCES = [
    # (name, shape, step): each step reduces its last value and uses it again
    ("row means", (1024, 1024), lambda x: (x - voq.mean(x, dim=1, keepdim=True) * 0.5) * 1.01),
    ("global mean", (1 << 20,), lambda x: (x - voq.mean(x) * 0.5) * 1.01),
]


@pytest.mark.parametrize("name,shape,step", RECURRENCES, ids=[r[0] for r in RECURRENCES])
def test_recurrences_through_reductions_cost_their_depth_on_every_road(name, shape, step):
    # A whole read, compact() and write_array compute each node about once,
    # as a read band by band does, and decode each block once.
    depth = 16
    data = np.random.default_rng(3).standard_normal(shape)
    c = voq.compact(data)
    _, blocks, _ = counted(c.numpy)
    x = c
    for _ in range(depth):
        x = step(x)
    roads = {
        "numpy": x.numpy,
        "compact": lambda: voq.compact(x),
        "write_array": lambda: voq.write_array(x, io.BytesIO()),
    }
    whole = None
    for road, read in roads.items():
        elements, decoded, result = counted(read)
        # A node that a global reduction needs whole is computed once whole and
        # once band by band on the roads that write their output away.
        assert elements <= 5 * depth * data.size, road
        assert decoded <= 2 * blocks, road
        if road == "numpy":
            whole = result
    if len(shape) == 2:
        for row in range(0, shape[0], 256):
            assert x[row:row + 256].tobytes() == whole[row:row + 256].tobytes()


def test_rows_of_a_column_mean_recurrence_cost_what_the_whole_does():
    # Three levels of column means of a 32 MiB array in 256 x 256 blocks:
    # a few rows, or half of them, need every row of each level below and
    # read the means nested level by level, each decoding every block again
    # (160 and 200 decodes of 64), where bands of a few columns need only
    # their own.
    data = np.random.default_rng(6).standard_normal((2048, 2048))
    x, want = voq.compact(data, params={"block_shape": [256, 256]}), data
    for _ in range(3):
        x = (x - voq.mean(x, dim=0, keepdim=True)) * 1.01
        want = (want - want.mean(axis=0, keepdims=True)) * 1.01
    whole_elements, whole_blocks, whole = counted(x.numpy)
    np.testing.assert_allclose(whole, want, rtol=1e-9, atol=1e-9)
    for rows in (slice(682, 685), slice(512, 1536)):
        elements, blocks, got = counted(lambda: x[rows])
        assert blocks <= 1.5 * whole_blocks
        assert elements <= 1.5 * whole_elements
        assert got.tobytes() == whole[rows].tobytes()


def test_reductions_of_one_input_decode_it_once():
    data = np.random.default_rng(4).standard_normal((2048, 2048))
    c = voq.compact(data)
    _, blocks, _ = counted(c.numpy)
    stats = voq.stack([c.min(), c.max(), c.mean(), c.std(), c.sum()])
    _, decoded, got = counted(stats.numpy)
    assert decoded <= blocks
    # Each reduction gives the bits it gives alone.
    alone = np.array([r.item() for r in (c.min(), c.max(), c.mean(), c.std(), c.sum())])
    assert got.tobytes() == alone.tobytes()
    columns = voq.concatenate(
        [voq.sum(voq.slice(c, (slice(0, 2048), slice(i, i + 1))), dim=0) for i in range(100)], 0)
    _, decoded, got = counted(columns.numpy)
    assert decoded <= 2 * blocks
    np.testing.assert_allclose(got, data[:, :100].sum(axis=0), rtol=1e-12, atol=1e-12)


def watched(read, seconds=30):
    cancel = alarm_after(seconds)
    try:
        return counted(read)
    finally:
        cancel()


def moving_average(x, form):
    if form == "slice":
        m = x.shape[0]
        return (voq.slice(x, (slice(0, m - 1),)) + voq.slice(x, (slice(1, m),))) * 0.5
    return (voq.roll(x, 1) + voq.roll(x, 2)) * 0.5


# Graphs whose shared nodes are larger than a read's 8 MiB budget (12 to 16
# MiB of f64): a reduction to a scalar costs what reading the graph whole
# costs, never a read of each shared node per parent.
LARGE_GRAPHS = [
    ("row means", (2048, 1024), 8,
     lambda x: (x - voq.mean(x, dim=1, keepdim=True) * 0.5) * 1.01),
    ("diamond", (3 << 19,), 8, lambda x: (lambda y: y * y + y)(x * 1.0001)),
    ("slice moving average", (3 << 19,), 8, lambda x: moving_average(x, "slice")),
    ("roll moving average", (3 << 19,), 8, lambda x: moving_average(x, "roll")),
]


@pytest.mark.parametrize("name,shape,depth,step", LARGE_GRAPHS, ids=[g[0] for g in LARGE_GRAPHS])
def test_a_scalar_reduction_above_the_budget_costs_a_whole_read(name, shape, depth, step):
    c = voq.compact(np.random.default_rng(5).standard_normal(shape))
    x = c
    for _ in range(depth):
        x = step(x)
    whole_elements, whole_blocks, whole = watched(x.numpy)
    elements, blocks, total = watched(lambda: x.sum().item())
    assert elements <= 1.5 * whole_elements
    # The bands a reduction reads at once meet the blocks a whole read meets
    # (a few at their edges twice).
    assert blocks <= 1.05 * whole_blocks
    assert total == pytest.approx(float(whole.sum()), rel=1e-9, abs=1e-6)


def test_a_where_recurrence_above_the_budget_reads_each_node_once_per_band():
    c = voq.compact(np.random.default_rng(6).standard_normal((2048, 1024)))
    m = c > 0.5
    data = c.numpy()
    x, want = c, data
    for _ in range(16):
        x = voq.where(m, x * 1.01, x * 0.99)
        want = np.where(data > 0.5, want * 1.01, want * 0.99)
    elements, _, total = watched(lambda: voq.sum(x).item())
    assert elements <= 4 * 16 * data.size
    assert total == pytest.approx(float(want.sum()), rel=1e-9)


def test_global_means_above_the_budget_read_their_input_once_per_mean():
    depth = 4
    data = np.random.default_rng(7).standard_normal(3 << 19)
    c = voq.compact(data)
    _, blocks, _ = counted(c.numpy)
    x, want = c, data
    for _ in range(depth):
        x = (x - voq.mean(x) * 0.5) * 1.01
        want = (want - want.mean() * 0.5) * 1.01
    for read in (lambda: x.sum().item(), lambda: x[5], x.numpy):
        _, decoded, got = watched(read)
        assert decoded <= (depth + 1) * blocks
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)


def test_the_smoothing_step_just_above_the_budget_stays_linear_in_depth():
    data = np.random.default_rng(8).standard_normal((1060, 1060))
    x = voq.asarray(data)
    costs = []
    for depth in range(1, 7):
        x = smoothing_step(x)
        costs.append(watched(x.numpy)[0])
    assert costs[5] <= 1.5 * costs[3] * 6 / 4


@pytest.mark.parametrize("n", [4096, 65536])
def test_parents_asking_for_far_apart_parts_decode_those_parts(n):
    c = voq.compact(np.random.default_rng(9).standard_normal((n, 256)))
    data = c.numpy()
    far = [
        (c + voq.flip(c, 0), data + data[::-1]),
        (voq.slice(c, (slice(0, 64), slice(0, 256)))
         + voq.slice(c, (slice(n - 64, n), slice(0, 256))), data[:64] + data[n - 64:]),
    ]
    for lazy, want in far:
        _, decoded, got = watched(lambda: lazy[3, 5])
        assert decoded <= 4
        assert got == want[3, 5]


def test_more_far_apart_parts_of_a_leaf_than_a_read_names_apart_decode_those_parts():
    # Eight band means of one leaf: a column of them asks for eight small
    # parts far apart, and decodes what the whole read does, not their hull.
    n = 2048
    c = voq.compact(np.random.default_rng(12).standard_normal((n, n)))
    data = c.numpy()
    starts = range(0, n, n // 8)
    g = voq.stack([voq.mean(voq.slice(c, (slice(i, i + 4),)), dim=0) for i in starts], 0)
    want = np.stack([data[i:i + 4].mean(axis=0) for i in starts])
    _, whole, got = watched(g.numpy)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    for part in (np.s_[:, n - 1], np.s_[:, 100:108], np.s_[3, 7]):
        _, decoded, got = watched(lambda: g[part])
        assert decoded <= whole, part
        np.testing.assert_allclose(got, want[part], rtol=1e-12)


def test_two_slivers_of_the_same_blocks_of_a_leaf_decode_them_once():
    # Blocks of one row each: a strip of c * (its first column) asks c for
    # its first column and for the strip, each a sliver of every block.
    n = 1024
    data = np.random.default_rng(13).standard_normal((n, n))
    c = voq.compact(data, params={"block_shape": [1, n]})
    first_row = voq.broadcast(voq.slice(c, (slice(0, 1), slice(0, n))), (n, n))
    first_column = voq.broadcast(voq.slice(c, (slice(0, n), slice(0, 1))), (n, n))
    g = first_row * first_column + c
    want = data[0:1, :] * data[:, 0:1] + data
    _, whole, _ = watched(g.numpy)
    for part in (np.s_[:, n // 2:n // 2 + 4], np.s_[:, 7]):
        _, decoded, got = watched(lambda: g[part])
        assert decoded <= whole, part
        np.testing.assert_allclose(got, want[part], rtol=1e-12)


def test_a_join_naming_its_input_twice_reads_it_once():
    def rotate(v):
        n = v.shape[0]
        return voq.concatenate([voq.slice(v, (slice(1, n),)), voq.slice(v, (slice(0, 1),))], 0)

    y, want = voq.asarray(np.arange(42, dtype=np.uint64)), np.arange(42, dtype=np.uint64)
    for _ in range(14):
        y, want = rotate(y + y), np.roll(want + want, -1)
    once, _, _ = watched(y.numpy)
    twice, _, got = watched(voq.concatenate([y, y], 0).numpy)
    assert twice <= 2.5 * once
    assert got.tobytes() == np.concatenate([want, want]).tobytes()


def test_many_one_column_sums_of_one_input_decode_it_a_few_times():
    data = np.random.default_rng(10).standard_normal((2048, 2048))
    c = voq.compact(data)
    _, blocks, _ = counted(c.numpy)
    k = 1024
    sums = voq.concatenate(
        [voq.sum(voq.slice(c, (slice(0, 2048), slice(i, i + 1))), dim=0) for i in range(k)], 0)
    _, decoded, got = watched(sums.numpy)
    assert decoded <= 4 * blocks
    np.testing.assert_allclose(got, data[:, :k].sum(axis=0), rtol=1e-12, atol=1e-12)



def strip_sources(data):
    n0, n1 = data.shape
    return {
        "plain": voq.asarray(data),
        "fortran": voq.asarray(np.asfortranarray(data)),
        "compact": voq.compact(data),
        "small blocks": voq.compact(data, params={"block_shape": [7, 5]}),
        "row blocks": voq.compact(data, params={"block_shape": [1, n1]}),
        "permuted": voq.permute_dims(voq.compact(np.ascontiguousarray(data.T)), (1, 0)),
        "flipped": voq.flip(voq.compact(data[::-1].copy()), 0),
    }


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", ["sum", "mean", "max", "product", "std", "argmax"])
def test_reductions_of_strips_of_one_input_keep_the_bits_each_has_alone(dtype, op):
    # Strips of one input reduced alike may be folded together; each must
    # keep the bits its own fold gives it, whatever the input's layout.
    rng = np.random.default_rng(14)
    data = (rng.standard_normal((300, 90)) + 0.5).astype(dtype)
    reduce = getattr(voq, op)
    for name, source in strip_sources(data).items():
        for dim, width in ((0, 1), (0, 4), (1, 3)):
            kept = 1 - dim
            strips = []
            for i in range(0, data.shape[kept] - width + 1, width):
                box = [slice(0, data.shape[0]), slice(0, data.shape[1])]
                box[kept] = slice(i, i + width)
                strips.append(reduce(voq.slice(source, tuple(box)), dim=dim))
            together = voq.concatenate(strips, 0).numpy()
            alone = np.concatenate([s.numpy() for s in strips])
            assert together.tobytes() == alone.tobytes(), (name, dim, width)
    if op == "argmax":  # it reduces one dim
        return
    # Strips of a 3-d input reduced over the dims either side of them; a
    # middle dim of one index joins the reduced dims of a strip's fold.
    cube = voq.compact(data.reshape(30, 10, 90), params={"block_shape": [4, 3, 16]})
    strips = [reduce(voq.slice(cube, (slice(0, 30), slice(j, j + 1), slice(0, 90))), dim=(0, 2))
              for j in range(10)]
    together = voq.concatenate(strips, 0).numpy()
    assert together.tobytes() == np.concatenate([s.numpy() for s in strips]).tobytes()


@pytest.mark.parametrize("width", [1, 8])
@pytest.mark.parametrize("form", [voq.compact, voq.asarray])
def test_strip_sums_of_large_inputs_keep_their_bits(form, width):
    # Far above the fold's band size and the size of what it lays out at
    # once: a compact input's hull is read in many bands, and a plain
    # input's, one block, is laid out in pieces.
    data = np.random.default_rng(15).standard_normal((4096, 512))
    x = form(data)
    strips = [voq.slice(x, (slice(0, 4096), slice(i, i + width))) for i in range(0, 512, width)]
    together = voq.concatenate([voq.sum(s, dim=0) for s in strips], 0).numpy()
    alone = np.concatenate([voq.sum(s, dim=0).numpy() for s in strips])
    assert together.tobytes() == alone.tobytes()
    np.testing.assert_allclose(together, data.sum(axis=0), rtol=1e-12, atol=1e-12)



@pytest.mark.parametrize("order", ["C", "F"])
def test_reductions_of_strips_fold_no_more_than_each_strip_alone(order):
    # Strips folded together must not fold the gaps between them, and
    # strips that overlap fold their shared part once.
    data = np.asarray(np.random.default_rng(16).standard_normal((512, 1024)), order=order)
    x = voq.asarray(data)
    layouts = {"adjacent": [(i, i + 64) for i in range(0, 512, 64)],
               "a gap": [(0, 100), (100, 200), (250, 350)],
               "one wide gap": [(0, 64), (64, 128), (900, 964)],
               "overlapping": [(i, i + 100) for i in range(0, 900, 50)]}
    for name, spans in layouts.items():
        strips = [voq.sum(voq.slice(x, (slice(0, 512), slice(a, b))), dim=0) for a, b in spans]
        before = elements_folded()
        got = voq.concatenate(strips, 0).numpy()
        folded = elements_folded() - before
        assert folded <= 512 * sum(b - a for a, b in spans), name
        if name == "overlapping":
            assert folded <= 512 * 1024, name
        assert got.tobytes() == np.concatenate([s.numpy() for s in strips]).tobytes(), name


ABOVE = [
    ("a centred node", lambda x: x - voq.mean(x, dim=0, keepdim=True),
     lambda a: a - a.mean(axis=0, keepdims=True)),
    ("two reductions", lambda x: voq.sum(x, dim=0) + voq.max(x, dim=0),
     lambda a: a.sum(axis=0) + a.max(axis=0)),
    ("a stencil", lambda x: voq.roll(x, 1, 1) + voq.roll(x, -1, 1) - x,
     lambda a: np.roll(a, 1, 1) + np.roll(a, -1, 1) - a),
    ("a reduction of the same input", lambda x: x * voq.min(x),
     lambda a: a * a.min()),
]
REDUCED = ["any", "all", "argmax", "argmin", "sum", "prod", "mean", "var", "std", "max", "min"]


@pytest.mark.parametrize("name,lazy,eager", ABOVE, ids=[a[0] for a in ABOVE])
@pytest.mark.parametrize("op", REDUCED)
def test_every_reduction_of_shared_nodes_matches_numpy(name, lazy, eager, op):
    data = np.arange(12.0).reshape(3, 4) - 5.0
    x = lazy(voq.asarray(data))
    value = eager(data)
    numpy_op = {"prod": np.prod}.get(op, getattr(np, op))
    voq_op = getattr(voq, "product" if op == "prod" else op)
    dims = [None] + list(range(value.ndim)) if op not in ("argmax", "argmin") else list(
        range(value.ndim))
    for dim in dims:
        got = voq_op(x) if dim is None else voq_op(x, dim=dim)
        want = numpy_op(value) if dim is None else numpy_op(value, axis=dim)
        np.testing.assert_allclose(np.asarray(got.numpy()), want, rtol=1e-12, atol=1e-12,
                                   err_msg=f"{op} over {dim}")


# Reads whose cost once grew with the graph's size or depth: each road costs
# what reading the graph whole costs (a cut that would multiply a band's work
# is not made), and each block is decoded about once.
def two_flattens(rng):
    c = voq.compact(np.ones((4, 1 << 20)), params={"block_shape": [1, 184]})  # 32 MiB
    return voq.reshape(c, (-1,)) + voq.reshape(c, (-1,))


def alternating_centring(rng):
    d = voq.compact(rng.standard_normal((10, 495360)), params={"block_shape": [10, 512]})
    x = d - voq.sum(d, dim=0, keepdim=True)
    x = x - voq.mean(x, dim=1, keepdim=True)
    return x - voq.mean(x, dim=0, keepdim=True)


def row_centred(rng):
    a = voq.compact(rng.random((16384, 1024)))  # 128 MiB, blocks of whole rows
    return a - voq.mean(a, dim=1, keepdim=True)


def wide_row_mean_recurrence(rng):
    x = voq.compact(rng.random((16, 1 << 19)))  # 64 MiB, rows of 4 MiB
    for _ in range(8):
        x = (x - voq.mean(x, dim=1, keepdim=True) * 0.5) * 1.01
    return x


def scaled_column_sums(rng):
    x = voq.compact(rng.random((2048, 2048)))  # 32 MiB
    return voq.stack([voq.sum(x * float(j + 1), dim=0) for j in range(8)])


def test_sums_over_each_dim_of_a_graph_naming_a_leaf_twice_in_strips_match_numpy():
    # Arrays of 32 MiB in column strips that do not divide the width: each
    # sum's bands cut more strips than the decoded-block cache keeps, and
    # the graph's reads are planned.
    rng = np.random.default_rng(12)
    a0, b0 = rng.random((16, 512, 512)), rng.random((16, 512, 512))
    a, b = (voq.compact(v, params={"block_shape": [16, 512, 144]}) for v in (a0, b0))
    for dim in (0, 1, 2):
        np.testing.assert_allclose(voq.sum(a * b + a, dim=dim).numpy(),
                                   (a0 * b0 + a0).sum(axis=dim), rtol=1e-12)


def test_sums_of_a_graph_naming_a_leaf_twice_in_large_column_blocks_decode_each_block_once():
    # 48 MiB arrays in four column blocks of 12 MiB each: a band of a few
    # rows meets all eight, more than the decoded-block cache keeps, so the
    # sums read slabs of rows through the graph's plan, each block decoded
    # once a slab, not once a band.
    rng = np.random.default_rng(13)
    a0, b0 = rng.random((1536, 4096)), rng.random((1536, 4096))
    a, b = (voq.compact(v, params={"block_shape": [1536, 1024]}) for v in (a0, b0))
    g, want = a * b + a, a0 * b0 + a0
    for reduce, expected in ((lambda: voq.sum(g).item(), want.sum()),
                             (lambda: voq.sum(g, dim=0).numpy(), want.sum(axis=0))):
        _, decoded, got = counted(reduce)
        np.testing.assert_allclose(got, expected, rtol=1e-12)
        assert decoded <= 3 * 8


def test_sums_of_a_graph_times_itself_a_row_down_in_large_column_blocks_read_slabs():
    # The same arrays, the graph times its roll by a row (which reads the
    # row across the wrap apart from the rest): slabs of rows as well, each
    # read a column block at a time, not a band of rows at a time.
    rng = np.random.default_rng(14)
    a0, b0 = rng.random((1536, 4096)), rng.random((1536, 4096))
    a, b = (voq.compact(v, params={"block_shape": [1536, 1024]}) for v in (a0, b0))
    g, g0 = a * 2 + b, a0 * 2 + b0
    x, want = g * voq.roll(g, 1, 0), g0 * np.roll(g0, 1, 0)
    for reduce, expected in ((lambda: voq.sum(x).item(), want.sum()),
                             (lambda: voq.sum(x, dim=0).numpy(), want.sum(axis=0))):
        _, decoded, got = counted(reduce)
        np.testing.assert_allclose(got, expected, rtol=1e-12)
        assert decoded <= 3 * 8


# (graph, reduction, elements and decodes of the reduction as multiples of
# a whole read's)
REDUCED_LARGE = [
    (two_flattens, lambda g: voq.sum(g).item(), 1.05, 1.05),
    (two_flattens, lambda g: voq.max(g).item(), 1.05, 1.05),
    # The rows' means need the whole input, more than the budget holds: one
    # more pass over it.
    (alternating_centring, lambda x: voq.max(x).item(), 2.5, 2.2),
    (row_centred, lambda y: voq.sum(y, dim=0).numpy(), 1.05, 1.05),
    (wide_row_mean_recurrence, lambda x: voq.sum(x).item(), 1.05, 1.05),
    # Column sums that each need all of one input, more than half the
    # budget: the input is decoded once for all of them, not once each.
    (scaled_column_sums, lambda s: voq.sum(s).item(), 1.05, 1.05),
]


@pytest.mark.parametrize("graph,reduce,elements_ratio,decodes_ratio", REDUCED_LARGE,
                         ids=["sum of flattens", "max of flattens", "alternating centring",
                              "column sums of centred rows", "sum of a wide recurrence",
                              "sum of column sums of scaled copies"])
def test_reductions_of_large_graphs_cost_a_whole_read(graph, reduce, elements_ratio,
                                                       decodes_ratio):
    x = graph(np.random.default_rng(11))
    whole_elements, whole_blocks, _ = watched(x.numpy)
    elements, blocks, _ = watched(lambda: reduce(x))
    assert elements <= elements_ratio * whole_elements
    assert blocks <= decodes_ratio * whole_blocks


def shifted_stack_mean(x, depth):
    for _ in range(depth):
        x = voq.sum(voq.stack([voq.roll(x, j - 8, 0) for j in range(16)]), dim=0) / 16
    return x


def test_a_moving_mean_of_a_stack_of_shifted_views_is_linear_in_depth():
    data = np.random.default_rng(12).random((512, 1024))
    c = voq.compact(data)
    _, blocks, _ = counted(c.numpy)
    costs = {}
    for depth in (4, 8):
        x = shifted_stack_mean(c, depth)
        for read in (x.numpy, lambda: voq.sum(x).item()):
            elements, decoded, _ = watched(read)
            assert decoded <= blocks
            costs[depth] = elements
    # A level computes 33 elements per element read whole (16 views, their
    # stack, the sum and the division); bands within the budget add their halo.
    assert costs[8] <= 2.5 * costs[4]
    assert costs[8] <= 1.3 * 8 * 33 * data.size
    want = data
    for _ in range(2):
        want = sum(np.roll(want, j - 8, 0) for j in range(16)) / 16
    np.testing.assert_allclose(shifted_stack_mean(c, 2).numpy(), want, rtol=1e-12)


@pytest.mark.parametrize("dtype,reduce", [
    ("c16", lambda s: voq.var(s)),
    ("c16", lambda s: voq.std(s, ddof=1)),
    ("i4", lambda s: voq.mean(s)),
    ("c8", lambda s: voq.sum(s)),
], ids=["complex var", "complex std", "int mean", "complex sum"])
def test_reductions_of_many_thin_slices_give_their_own_values(dtype, reduce):
    # Read together, reductions of 40 slices a few elements wide fold one
    # copy of their input laid out for them; each gives what it gives read
    # alone, whatever its output dtype.
    rng = np.random.default_rng(14)
    data = rng.standard_normal(200) * 50
    data = (data + 1j * rng.standard_normal(200) if dtype[0] == "c" else data).astype(dtype)
    x = voq.compact(data)
    parts = [reduce(voq.slice(x, (slice(j, j + 2 + j % 3),))) for j in range(40)]
    got = voq.stack(parts).numpy()
    alone = np.array([p.item() for p in parts])
    assert got.tobytes() == alone.astype(got.dtype).tobytes()


@pytest.mark.parametrize("leaf,shape,depth,k,part,most_folded", [
    (voq.compact, (768, 256), 2, 256, lambda j: slice(0, 3 * (j + 1)), 16),
    (voq.compact, (1024, 1024), 2, 256, lambda j: slice(4 * j, None), 10),
    (voq.asarray, (1024, 1024), 2, 256, lambda j: slice(4 * j, None), 10),
    (voq.asarray, (8192, 1024), 0, 16, lambda j: slice(512 * j, None), 2),
    (voq.compact, (4096, 1024), 0, 256,
     lambda j: slice(0, 16 * (j + 1)) if j % 2 == 0 else slice(16 * j, None), 5),
], ids=["prefixes", "suffixes", "suffixes in memory", "suffixes far apart",
        "prefixes and suffixes beyond the budget"])
def test_reductions_of_slices_of_one_input_read_it_once(leaf, shape, depth, k, part, most_folded):
    # Sums of prefixes or suffixes of a chain: each reads its own part of
    # every band of one read of the chain, however many there are, and the
    # runs they share are folded once (suffixes folded apart fold 130 times
    # the chain; suffixes of an array far apart, each coming to the runs of
    # the next thousands of runs on, 8.5 times; prefixes and suffixes of an
    # input larger than the budget, each start row reading its own rows
    # ahead, decoded each block 64 times).
    data = np.random.default_rng(13).random(shape)
    x = leaf(data)
    want = data
    for _ in range(depth):
        x = (x - voq.mean(x, dim=1, keepdim=True) * 0.5) * 1.01
        want = (want - want.mean(axis=1, keepdims=True) * 0.5) * 1.01
    chain_elements, chain_blocks, _ = watched(x.numpy)
    parts = [voq.sum(voq.slice(x, (part(j), slice(0, shape[1])))) for j in range(k)]
    sums = voq.stack(parts)
    before = elements_folded()
    elements, blocks, got = watched(sums.numpy)
    assert elements_folded() - before <= most_folded * data.size
    # (The chain's last node is a node of this graph, not its root.)
    assert elements <= 1.05 * (chain_elements + data.size) + 2 * k
    assert blocks <= chain_blocks
    np.testing.assert_allclose(got, [want[part(j)].sum() for j in range(k)], rtol=1e-10)
    # Each gives the bits of its own read.
    assert got[::5].tobytes() == np.array([p.item() for p in parts[::5]]).tobytes()


def prefix_column_sums_in_strips():
    # 1,024 column sums of row prefixes of 128 MiB in column strips (blocks
    # spanning every row).
    n = 4096
    x = voq.compact(np.ones((n, n)), params={"block_shape": [n, 64]})
    return voq.stack([voq.sum(voq.slice(x, (slice(0, 4 * (j + 1)), slice(0, n))), dim=0)
                      for j in range(1024)])


def row_sums_of_column_prefixes():
    # 256 row sums of column prefixes of 2x + 1, 80 MiB of f32 in blocks of
    # 64 rows: a stack of 20 MiB.
    x = voq.compact(np.ones((20480, 1024), np.float32), params={"block_shape": [64, 1024]})
    y = x * 2.0 + 1.0
    return voq.stack([voq.sum(voq.slice(y, (slice(0, 20480), slice(0, 4 * (j + 1)))), dim=1)
                      for j in range(256)])


@pytest.mark.parametrize("make", [prefix_column_sums_in_strips, row_sums_of_column_prefixes],
                         ids=["prefix column sums in strips", "row sums of column prefixes"])
def test_stacks_of_sums_of_prefixes_decode_their_input_once_on_every_road(make):
    # Half the first stack ends halfway down the strips: read alone, the
    # cache kept only its rows' worth of the strips every step comes back to
    # (305 decodes of 64 strips). A compaction read each stack in two
    # regions, each decoding the input again up to its last member (819 and
    # 561 decodes); stacks within the working budget are compacted in one.
    sums = make()
    _, blocks, whole = counted(sums.numpy)
    _, half_blocks, half = counted(lambda: sums[: sums.shape[0] // 2])
    assert half_blocks <= blocks and half.tobytes() == whole[: sums.shape[0] // 2].tobytes()
    _, compact_blocks, stored = counted(lambda: voq.compact(sums))
    assert compact_blocks <= blocks
    assert stored.numpy().tobytes() == whole.tobytes()


def test_reductions_of_column_windows_in_column_strips_decode_each_strip_once():
    # Windows of half the columns of 2x + 1 over 128 MiB in 64 column strips:
    # each window is within what the decoded-block cache keeps for a read of
    # it, their hull is not. Every band of rows takes a part of each strip,
    # and the cache let go strips every band came back to: two halves took
    # 45 s and 257 decodes a strip, where each alone takes 0.2 s. The last
    # window ends within a strip: read alone, it decoded one strip again at
    # every band.
    n = 4096
    x = voq.compact(np.ones((n, n)), params={"block_shape": [n, 64]})
    y = x * 2.0 + 1.0
    starts = [0, n // 2, n // 6, n // 3]
    windows = [voq.slice(y, (slice(None), slice(a, a + n // 2))) for a in starts]
    windows.append(voq.slice(y, (slice(None), slice(0, n - 3))))
    stacked = voq.stack([voq.sum(w) if j % 2 else voq.min(w) for j, w in enumerate(windows)])
    _, blocks, got = counted(stacked.numpy)
    assert blocks == n // 64
    assert got.tolist() == [3.0, 3.0 * n * n / 2, 3.0, 3.0 * n * n / 2, 3.0]
    _, blocks, last = counted(lambda: stacked[4:])
    assert blocks == n // 64 and last.tolist() == [3.0]


def test_sum_of_row_minima_of_one_column_windows_of_a_row_centred_array_decodes_once():
    # The sum walks the stack a window at a time, and each window's read took
    # its column of every block of x, 128 MiB in blocks of whole rows, more
    # than the decoded-block cache keeps: 2,438 decodes of 256 blocks (0.19
    # s), where the stack's numpy() decodes about each once. The stack is
    # small, and is read whole, as numpy() reads it.
    n, m, k = 16384, 1024, 16
    x = voq.compact(np.ones((n, m)), params={"block_shape": [64, m]})
    y = (x - voq.mean(x, dim=1, keepdim=True)) * 2.0 + 1.0
    stacked = voq.stack([voq.min(voq.slice(y, (slice(None), slice(a, a + 1))), dim=1)
                         for a in range(0, m, m // k)])
    _, blocks, total = counted(lambda: voq.sum(stacked).item())
    _, whole_blocks, _ = counted(stacked.numpy)
    assert blocks <= whole_blocks <= n // 64 + 1
    assert total == k * n


def test_row_sums_of_windows_of_a_row_centred_array_compute_each_window_once():
    # Row sums of 8 windows of half the columns of x - (x's row means), over
    # 64 MiB in column strips: each window's band, read ahead through a plan
    # of its own, went across the next columns, which the window comes to
    # only after every row, and was let go before then: 12x the elements of
    # the windows (at 128 MiB: 2.8 G elements, 4.7 s; each window alone
    # takes 0.3 s).
    n, m, k = 4096, 2048, 8
    data = (np.arange(n * m, dtype=np.float64).reshape(n, m) * 7919 % 1009) / 64
    x = voq.compact(data, params={"block_shape": [n, 16]})
    y = x - voq.mean(x, dim=1, keepdim=True)
    starts = [(m // 2) * j // (k - 1) for j in range(k)]
    stacked = voq.stack([voq.sum(voq.slice(y, (slice(None), slice(a, a + m // 2))), dim=1)
                         for a in starts])
    elements, blocks, got = counted(stacked.numpy)
    assert elements <= 2 * k * n * (m // 2)
    assert blocks == m // 16
    centred = data - data.mean(axis=1, keepdims=True)
    np.testing.assert_allclose(got, [centred[:, a:a + m // 2].sum(axis=1) for a in starts],
                               rtol=1e-9, atol=1e-6)


def test_column_sums_of_column_suffixes_of_a_tiled_array_joined_give_their_values():
    # The join is read in bands that ask two parts for columns starting at
    # one column of the array but at other columns of their own slices,
    # whose chunks lie on other grids: neither may take the other's
    # accumulators (one passed over bands it did not have and panicked).
    data = (np.arange(4096 * 2048, dtype=np.float64).reshape(4096, 2048) * 7919 % 1009) / 64
    x = voq.compact(data, params={"block_shape": [256, 256]})
    starts = range(0, 2048, 8)
    joined = voq.concatenate([voq.sum(voq.slice(x, (slice(None), slice(p, None))), dim=0)
                              for p in starts], dim=0)
    np.testing.assert_array_equal(joined.numpy(),
                                  np.concatenate([data[:, p:].sum(axis=0) for p in starts]))


def test_a_column_of_a_regrouping_of_rows_reads_a_column_of_its_input():
    # Even rows, then odd ones: a column of the regrouping of a compressed
    # array reads a column of it, not its rows, and decodes what a column
    # does; a part of the column reads every other row alone, not with the
    # rows between.
    n = 1024
    data = np.random.default_rng(14).standard_normal((n, n))
    c = voq.compact(data)
    _, column_blocks, _ = counted(lambda: c[:, 7])
    regrouped = voq.reshape(voq.permute_dims(voq.reshape(c, (n // 2, 2, n)), (1, 0, 2)), (n, n))
    want = np.concatenate([data[0::2], data[1::2]])
    rows = slice(n // 4, n // 4 + n // 8)
    for part, count in (((slice(None), 7), n), ((slice(None), slice(100, 108)), 8 * n),
                        ((rows, 7), n // 8), ((rows, slice(7, 15)), n)):
        elements, decoded, got = watched(lambda: regrouped[part])
        # The two reshapes and the permutation.
        assert elements <= 3 * count, part
        assert decoded <= column_blocks, part
        np.testing.assert_array_equal(got, want[part])


def test_a_region_of_pair_sums_of_a_graph_naming_a_leaf_twice_matches_numpy():
    # A region of the sums of each pair of rows of a * b + a, over 48 MiB
    # arrays in column strips 8 wide: the pair sums' fold goes chunk by
    # chunk, and each of its slabs must hold the bands it hands out (a slab
    # cut on another grid handed out memory past its end).
    rng = np.random.default_rng(1)
    a0, b0 = rng.random((3000, 2000)) + 0.5, rng.random((3000, 2000)) + 0.5
    a, b = (voq.compact(v, params={"block_shape": [3000, 8]}) for v in (a0, b0))
    pairs = voq.sum(voq.permute_dims(voq.reshape(a * b + a, (1500, 2, 2000)), (1, 0, 2)), dim=0)
    g = a0 * b0 + a0
    np.testing.assert_allclose(voq.slice(pairs, (slice(375, 753), slice(500, 1003))).numpy(),
                               (g[0::2] + g[1::2])[375:753, 500:1003], rtol=1e-12)
