"""Chains that mix keepdim reductions, broadcasts, where and elementwise
operations over compact inputs with small blocks, read in many pieces,
checked against NumPy."""

import numpy as np

import voq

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
