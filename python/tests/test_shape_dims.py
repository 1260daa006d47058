"""Views that add, drop, reorder and stretch dimensions: insert_dim, unsqueeze,
remove_dim, squeeze, permute_dims, swapdims, T and broadcast."""

import gc
import re

import numpy as np
import pytest

import voq

from support import SCALAR_DTYPES, STRUCT24, check_random_chains, random_index, reversed_out

DTYPES = SCALAR_DTYPES + [STRUCT24]


def random_data(rng, dtype, shape):
    dtype = np.dtype(dtype)
    if dtype == STRUCT24:
        data = np.zeros(shape, dtype=STRUCT24)
        data["x"] = rng.integers(-1000, 1000, shape)
        data["y"] = rng.standard_normal(shape)
        data["z"] = rng.integers(0, 255, shape)
        return data
    if dtype.kind == "b":
        return rng.integers(0, 2, shape).astype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    values = rng.standard_normal(shape) * 100
    if dtype.kind == "c":
        values = values + 1j * rng.standard_normal(shape)
    return values.astype(dtype)


def source(rng, kind, dtype):
    """A voq array and its NumPy twin: Plain, Compact or a 0-d scalar."""
    if kind == "scalar":
        value = random_data(rng, dtype, ())
        if value.dtype != STRUCT24:
            value = value[()]  # a NumPy scalar: a Scalar storage
        return voq.asarray(value), np.asarray(value)
    shape = tuple(int(e) for e in rng.integers(1, 4, rng.integers(0, 7)))
    data = random_data(rng, dtype, shape)
    if kind == "plain":
        return voq.asarray(data), data
    block = [int(rng.integers(1, e + 1)) for e in shape]
    # A tiny read size cuts reads of the views into many pieces.
    params = {"block_shape": block, "read_size": (16, 64)} if shape else None
    return voq.compact(data, params=params), data


def random_step(rng, a, x):
    """One random view of `a` and the same operation in NumPy on `x`."""
    ndim = x.ndim
    ops = ["permute", "swap", "T", "broadcast", "squeeze"]
    if ndim < 8:
        ops.append("insert")
    if 1 in x.shape:
        ops.append("remove")
    op = ops[rng.integers(len(ops))]
    if op == "insert":
        m = int(rng.integers(1, min(2, 8 - ndim) + 1))
        dims = [int(d) for d in rng.choice(ndim + m, m, replace=False)]
        dims = [d - (ndim + m) if rng.integers(2) else d for d in dims]
        arg = dims[0] if m == 1 and rng.integers(2) else tuple(dims)
        fn = voq.unsqueeze if rng.integers(2) else voq.insert_dim
        return fn(a, arg), np.expand_dims(x, arg)
    if op == "remove":
        units = [d for d in range(ndim) if x.shape[d] == 1]
        dims = [int(d) for d in rng.permutation(units)[: rng.integers(1, len(units) + 1)]]
        dims = [d - ndim if rng.integers(2) else d for d in dims]
        return a.remove_dim(tuple(dims)), np.squeeze(x, tuple(dims))
    if op == "squeeze":
        return voq.squeeze(a), np.squeeze(x)
    if op == "permute":
        perm = [int(d) for d in rng.permutation(ndim)]
        return voq.permute_dims(a, perm), np.transpose(x, perm)
    if op == "swap":
        if ndim == 0:
            return a, x
        d0, d1 = (int(d) - ndim * int(rng.integers(2)) for d in rng.integers(0, ndim, 2))
        return a.swapdims(d0, d1), np.swapaxes(x, d0, d1)
    if op == "T":
        return a.T, x.T
    shape = [int(rng.integers(0, 4)) if e == 1 and rng.integers(2) else e for e in x.shape]
    arg = tuple(-1 if e == x.shape[d] and rng.integers(2) else e for d, e in enumerate(shape))
    return voq.broadcast(a, arg), np.broadcast_to(x, shape)


@pytest.mark.parametrize("kind", ["plain", "compact", "scalar"])
def test_random_view_chains_match_numpy(kind):
    check_random_chains(
        np.random.default_rng(["plain", "compact", "scalar"].index(kind)),
        120,
        lambda rng, case: source(rng, kind, DTYPES[case % len(DTYPES)]),
        random_step,
        random_index,
        steps=(1, 5),
        reads=2,
        make_out=reversed_out,
    )


def test_views_share_the_dtype_object_and_describe_their_storage():
    a = voq.asarray(np.zeros((1, 3), dtype=STRUCT24))
    for view in [a.T, a.insert_dim(0), a.squeeze(), a.broadcast((2, 3)), a.swapdims(0, 1)]:
        assert view.dtype is a.dtype
    assert repr(a.T).startswith("Array(shape=(3, 1,), dtype=Dtype { ")
    assert repr(a.T).endswith(", storage=PermuteDims<Plain>)")
    assert repr(a.broadcast((2, 3))).endswith(", storage=Broadcast<Plain>)")
    assert repr(a.squeeze().unsqueeze(1)).endswith(", storage=InsertDim<RemoveDim<Plain>>)")
    assert repr(voq.permute_dims([[1, 2]])).endswith(", storage=PermuteDims<Plain>)")


def test_operations_that_change_nothing_return_the_same_object():
    a = voq.asarray(np.zeros((2, 1, 3)))
    s = voq.asarray(np.zeros(4))
    z = voq.asarray(np.float32(1.0))
    same = [
        a.insert_dim(()),
        a.unsqueeze(()),
        a.remove_dim(()),
        a.permute_dims([0, 1, 2]),
        a.permute_dims((-3, -2, -1)),
        a.swapdims(1, 1),
        a.swapdims(0, -3),
        a.broadcast((2, 1, 3)),
        a.broadcast((-1, -1, -1)),
    ]
    assert all(view is a for view in same)
    assert s.T is s and s.squeeze() is s
    assert z.T is z and z.permute_dims([]) is z and z.squeeze() is z
    assert voq.permute_dims(s) is s
    # A converted argument comes back as the new Array made for it.
    assert isinstance(voq.insert_dim(np.zeros(3), ()), voq.Array)
    assert voq.broadcast(3.5, ()).shape == ()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda a: a.insert_dim((0, -4)),
            ValueError,
            "repeated dim 0 in `dim` argument to insert_dim",
        ),
        (
            lambda a: a.unsqueeze((1, 1)),
            ValueError,
            "repeated dim 1 in `dim` argument to insert_dim",
        ),
        (lambda a: a.insert_dim(4), ValueError, "dim 4 is out of bounds for array of dimension 3"),
        (
            lambda a: voq.insert_dim(np.zeros((1,) * 7), (0, 1)),
            ValueError,
            "Cannot insert dims: output ndim 9 exceeds maximum supported 8",
        ),
        (
            lambda a: a.remove_dim(1),
            RuntimeError,
            "cannot remove dim 1 with size 3 (only size-1 dims can be removed)",
        ),
        (lambda a: a.remove_dim((0, 0)), RuntimeError, "duplicate dim 0"),
        (lambda a: a.remove_dim((0, -2)), RuntimeError, "duplicate dim 0"),
        (lambda a: a.remove_dim(2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
        (
            lambda a: a.remove_dim((0,) * 9),
            ValueError,
            "Number of dimensions 9 exceeds the maximum supported 8",
        ),
        (
            lambda a: a.squeeze(1),
            RuntimeError,
            "cannot remove dim 1 with size 3 (only size-1 dims can be removed)",
        ),
        (lambda a: a.permute_dims([]), RuntimeError, "dims length 0 does not match array ndim 2"),
        (lambda a: a.permute_dims([0]), RuntimeError, "dims length 1 does not match array ndim 2"),
        (lambda a: a.permute_dims([-1, 1]), RuntimeError, "duplicate dim 1 in dims [1, 1]"),
        (
            lambda a: a.permute_dims([0, 2]),
            ValueError,
            "dim 2 is out of bounds for array of dimension 2",
        ),
        (
            lambda a: a.permute_dims([0] * 9),
            RuntimeError,
            "dims length 9 does not match array ndim 2",
        ),
        (
            lambda a: a.permute_dims([0] * 8 + [5]),
            ValueError,
            "dim 5 is out of bounds for array of dimension 2",
        ),
        (lambda a: a.swapdims(2, 0), ValueError, "dim 2 is out of bounds for array of dimension 2"),
        (
            lambda a: a.swapdims(0, -3),
            ValueError,
            "dim -3 is out of bounds for array of dimension 2",
        ),
        (
            lambda a: voq.swapdims(1.0, 0, 0),
            ValueError,
            "dim 0 is out of bounds for array of dimension 0",
        ),
        (
            lambda a: a.broadcast((3,)),
            ValueError,
            "Cannot broadcast array of shape [1, 3] to shape [3]: different number of dimensions",
        ),
        (
            lambda a: a.broadcast((4, -1, 3)),
            ValueError,
            "Cannot broadcast array of shape [1, 3] to shape [4, -1, 3]: different number of dimensions",
        ),
        (
            lambda a: voq.broadcast(2, 3),
            ValueError,
            "Cannot broadcast array of shape [] to shape [3]: different number of dimensions",
        ),
        (
            lambda a: a.broadcast((1,) * 9),
            ValueError,
            "Number of dimensions 9 exceeds the maximum supported 8",
        ),
        (
            lambda a: a.broadcast((-2, 3)),
            ValueError,
            "Invalid broadcast shape dimension: expected non-negative or -1, got -2",
        ),
        (
            lambda a: a.broadcast((4, 4)),
            RuntimeError,
            "cannot broadcast dim 1 from length 3 to length 4",
        ),
        (
            lambda a: voq.broadcast(np.zeros((2, 3)), (4, 3)),
            RuntimeError,
            "cannot broadcast dim 0 from length 2 to length 4",
        ),
        (
            lambda a: voq.broadcast(np.zeros((0, 3)), (1, 3)),
            RuntimeError,
            "cannot broadcast dim 0 from length 0 to length 1",
        ),
        (
            lambda a: voq.broadcast(np.zeros(1), 2**62),
            RuntimeError,
            "shape has overflowed u64 product with itemsize 8: [4611686018427387904]",
        ),
    ],
)
def test_errors(call, error, message):
    a = voq.asarray(np.zeros((1, 3)))
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        call(a)


def test_shapes_of_the_worked_cases():
    a = voq.asarray(np.zeros((2, 3)))
    assert a.insert_dim((0, 2)).shape == a.insert_dim((2, 0)).shape == (1, 2, 1, 3)
    # Positions name dims of the result (3 of them here), as for expand_dims.
    assert a.insert_dim(2).shape == a.insert_dim(-1).shape == (2, 3, 1)
    with pytest.raises(ValueError, match="^dim 3 is out of bounds for array of dimension 3$"):
        a.insert_dim(3)
    assert voq.insert_dim(np.zeros(3), -1).shape == (3, 1)
    assert voq.unsqueeze(5, 0).shape == (1,)
    assert voq.insert_dim(np.zeros((1,) * 7), 0).shape == (1,) * 8
    assert voq.squeeze(np.zeros((1, 1, 3)), (0, 1)).shape == (3,)
    assert voq.remove_dim(np.zeros((1, 2, 1)), (2, 0)).shape == (2,)
    assert voq.broadcast(np.zeros((1, 3)), (0, 3)).numpy().shape == (0, 3)
    assert voq.broadcast(np.ones(1), 5).shape == (5,)


def test_argument_conversions():
    a = voq.asarray(np.arange(6.0).reshape(2, 3))
    assert a.insert_dim(np.int64(1)).shape == (2, 1, 3)
    assert a.unsqueeze(True).shape == (2, 1, 3)
    assert a.swapdims(np.int32(0), 1).shape == (3, 2)
    assert a.permute_dims(range(1, -1, -1)).shape == (3, 2)  # a Sequence that is no list
    assert a.broadcast((np.int64(2), 3)) is a

    cases = [
        (
            lambda: a.insert_dim([0]),
            TypeError,
            "expected an int, or a tuple of ints, got list",
            "dim",
        ),
        (
            lambda: voq.insert_dim(a, None),
            TypeError,
            "expected an int, or a tuple of ints, got NoneType",
            "dim",
        ),
        (
            lambda: a.remove_dim(1.5),
            TypeError,
            "expected an int, or a tuple of ints, got float",
            "dim",
        ),
        (
            lambda: a.squeeze((0, "x")),
            TypeError,
            "'str' object cannot be interpreted as an integer",
            "dim",
        ),
        (lambda: a.insert_dim(2**31), OverflowError, None, "dim"),
        (
            lambda: a.broadcast([2, 3]),
            TypeError,
            "expected an int, or a tuple of ints, got list",
            "shape",
        ),
        (lambda: a.broadcast(2**63), OverflowError, None, "shape"),
        (lambda: a.permute_dims("10"), TypeError, "expected a sequence of ints, got str", "dims"),
        (lambda: a.permute_dims(5), TypeError, "expected a sequence of ints, got int", "dims"),
        (lambda: a.permute_dims([1, 0.5]), TypeError, None, "dims"),
        (lambda: a.swapdims(0, 2**31), OverflowError, None, "dim1"),
        (lambda: voq.swapdims(a, "0", 1), TypeError, None, "dim0"),
    ]
    for call, error, message, name in cases:
        with pytest.raises(error) as e:
            call()
        if message is not None:
            assert str(e.value) == message
        assert getattr(e.value, "__notes__", []) == [f"while processing '{name}'"]

    with pytest.raises(TypeError, match=r"^swapdims\(\) missing 1 required positional argument"):
        voq.swapdims(a, 0)
    np.testing.assert_array_equal(
        voq.permute_dims(array=a, dims=(1, 0)).numpy(), voq.permute_dims(a, [1, 0]).numpy()
    )


def test_sub_region_reads_of_the_worked_cases():
    # Rows 1..3 of a (1, 4) array broadcast to (5, 4).
    row = np.arange(4, dtype=np.int16).reshape(1, 4)
    b = voq.broadcast(voq.compact(row), (5, 4))
    np.testing.assert_array_equal(b.numpy(slice(1, 3)), np.broadcast_to(row, (2, 4)))
    # A (3,) view of a (1, 3) array, and a permuted compact array.
    np.testing.assert_array_equal(voq.remove_dim(np.arange(3).reshape(1, 3), 0).numpy(), [0, 1, 2])
    data = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    c = voq.compact(data, params={"block_shape": [1, 2, 3]})
    p = voq.permute_dims(c, [2, 0, 1])
    assert p.shape == (4, 2, 3)
    np.testing.assert_array_equal(p.numpy((slice(1, 3), 1)), data.transpose(2, 0, 1)[1:3, 1])
    # The result of T is laid out in the memory order of the input.
    assert c.T.numpy().strides == data.T.strides


def test_a_long_chain_of_views_is_released_without_deep_recursion():
    a = voq.asarray(np.zeros((2, 3)))
    for _ in range(100_000):
        a = a.T
    assert a.shape == (2, 3)
    del a
    gc.collect()


def test_reading_a_chain_deeper_than_the_stack_allows_is_an_error_not_a_crash():
    a = voq.asarray(np.arange(6.0).reshape(2, 3))
    for _ in range(1_000):
        a = a.T
    np.testing.assert_array_equal(a.numpy(), np.arange(6.0).reshape(2, 3))
    for _ in range(100_000):
        a = a.T
    with pytest.raises(RuntimeError, match="^the chain of arrays is too deep to read"):
        a.numpy()
