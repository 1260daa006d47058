"""stack, concatenate, reshape, flatten and slice: lazy views checked against NumPy."""

import collections
import re

import numpy as np
import pytest

import voq

from support import (
    PACKED9,
    STRUCT12,
    assert_views_read,
    blocks_decoded,
    check_random_chains,
    check_reads_decode_at_most,
    compact_read_in_pieces,
    random_shape,
    random_source,
    small_block_compact,
)

# In this order (not that of SCALAR_DTYPES): the seeded cases below depend on it.
DTYPES = [np.dtype(c) for c in "u1 i1 u2 i2 u4 i4 u8 i8 f2 f4 f8 c8 c16 ?".split()] + [
    STRUCT12,
    PACKED9,
]


def random_factorization(rng, count):
    """A random shape of `count` elements, up to 8 dims."""
    if count == 0:
        shape = [int(rng.integers(0, 4)) for _ in range(int(rng.integers(1, 4)))]
        shape[int(rng.integers(0, len(shape)))] = 0
        return shape
    shape = [1] * int(rng.integers(0, 9))
    remaining = count
    factor = 2
    while remaining > 1:
        while remaining % factor:
            factor += 1
        remaining //= factor
        if not shape:
            shape.append(1)
        shape[int(rng.integers(0, len(shape)))] *= factor
    return shape


def random_index(rng, shape):
    """A valid index: ints, slices of step 1 (negative ends included) and at
    most one Ellipsis, alone or in a tuple."""
    items = []
    for extent in shape:
        if extent and rng.integers(0, 4) == 0:
            v = int(rng.integers(0, extent))
            items.append(v - extent if rng.integers(0, 2) else v)
            continue
        a, b = sorted(int(v) for v in rng.integers(0, extent + 1, size=2))
        a = a - extent if a and rng.integers(0, 3) == 0 else a
        b = None if b == extent and rng.integers(0, 2) else b
        items.append(slice(a, b))
    if items and rng.integers(0, 3) == 0:
        lo, hi = sorted(int(v) for v in rng.integers(0, len(items) + 1, size=2))
        items[lo:hi] = [Ellipsis]
    if len(items) == 1 and rng.integers(0, 2):
        return items[0]
    if Ellipsis in items or rng.integers(0, 4):
        return tuple(items)
    return tuple(items[: int(rng.integers(0, len(items) + 1))])  # the rest taken whole


def random_slices(rng, shape):
    return tuple(slice(*sorted(int(v) for v in rng.integers(0, e + 1, size=2))) for e in shape)


def matching_sources(rng, shape, dtype, count):
    return [random_source(rng, shape, dtype, scalars=True) for _ in range(count)]


def random_op(rng, array, expected):
    """One random stack, concatenate, reshape, flatten or slice of both the
    voq array and its NumPy counterpart."""
    n = expected.ndim
    dtype = expected.dtype
    ops = ["reshape", "flatten", "slice", "concatenate", "stack"]
    op = ops[rng.integers(0, 5 if n < 8 else 4)]
    if op == "concatenate" and n == 0:
        op = "slice"
    method = rng.integers(0, 2) == 1
    if op == "reshape":
        shape = random_factorization(rng, expected.size)
        if expected.size and shape and rng.integers(0, 2):
            shape[int(rng.integers(0, len(shape)))] = -1
        arg = shape[0] if len(shape) == 1 and rng.integers(0, 2) else tuple(shape)
        view = array.reshape(arg) if method else voq.reshape(array, arg)
        return view, expected.reshape(arg)
    if op == "flatten":
        return (array.flatten() if method else voq.flatten(array)), expected.reshape(-1)
    if op == "slice":
        index = random_index(rng, expected.shape)
        return (array.slice(index) if method else voq.slice(array, index)), expected[index]
    dim = int(rng.integers(-n - 1, n + 1)) if op == "stack" else int(rng.integers(-n, n))
    if op == "stack":
        others = matching_sources(rng, expected.shape, dtype, int(rng.integers(0, 3)))
        at = int(rng.integers(0, len(others) + 1))
        others.insert(at, (array, expected))
        return voq.stack([a for a, _ in others], dim), np.stack([e for _, e in others], dim)
    pieces = [(array, expected)]
    for _ in range(int(rng.integers(1, 4))):
        shape = list(expected.shape)
        shape[dim] = int(rng.integers(0, 4))
        at = int(rng.integers(0, len(pieces) + 1))
        pieces.insert(at, random_source(rng, shape, dtype, scalars=True))
    return (
        voq.concatenate([a for a, _ in pieces], dim=dim),
        np.concatenate([e for _, e in pieces], axis=dim),
    )


def test_random_chains_match_numpy():
    def make_source(rng, case):
        shape = random_shape(rng, case, min_ndim=0, extent_limit=5, empty_every=5)
        return random_source(rng, shape, DTYPES[case % len(DTYPES)], scalars=True)

    check_random_chains(np.random.default_rng(6103), 300, make_source, random_op, random_slices)


def random_reshape_op(rng, array, expected):
    """A reshape (to a random factorization) or a flatten, now and then a
    slice, of both the voq array and its NumPy counterpart."""
    pick = rng.integers(0, 5)
    if pick == 0:
        return array.flatten(), expected.reshape(-1)
    if pick == 1 and expected.size:
        index = random_slices(rng, expected.shape)
        return array.slice(index), expected[index]
    shape = tuple(random_factorization(rng, expected.size))
    return voq.reshape(array, shape), expected.reshape(shape)


def test_random_reshape_chains_over_small_block_compacts_match_numpy():
    # Reshapes read their input in boxes cut across many blocks, and every
    # block a read meets is decoded once and served from the read's cache.
    dtypes = [np.dtype("f8"), np.dtype("u1"), np.dtype("c16"), STRUCT12, PACKED9]

    def make_source(rng, case):
        ndim = int(rng.integers(1, 5))
        shape = tuple(int(rng.integers(1, 6 if ndim > 2 else 40)) for _ in range(ndim))
        return small_block_compact(rng, shape, dtypes[case % len(dtypes)])

    check_random_chains(
        np.random.default_rng(1909), 150, make_source, random_reshape_op, random_slices
    )


def test_long_reads_in_pieces_match_numpy():
    # The reshapes read piece by piece from blocks.
    source, data = compact_read_in_pieces()
    views = [
        (voq.stack([source, source.slice(...)], 1), np.stack([data, data], 1)),
        (voq.concatenate([source, source.slice(slice(3, 20))]), np.concatenate([data, data[3:20]])),
        (source.reshape((6, 8, 40)), data.reshape(6, 8, 40)),
        (source.reshape((40, 48)), data.reshape(40, 48)),
        (source.slice((slice(7, 45), slice(-30, None))), data[7:45, -30:]),
    ]
    assert_views_read(views, lambda shape: tuple(slice(e // 7, e - e // 5) for e in shape))


def test_joins_of_many_inputs():
    parts = [np.full((2, 3), i, np.int32) for i in range(50)]
    joined = voq.concatenate(parts, 0)
    want = np.concatenate(parts)
    assert joined.shape == (100, 3)
    for begin, end in [(0, 100), (37, 38), (63, 90), (99, 100), (10, 10)]:
        np.testing.assert_array_equal(joined[begin:end], want[begin:end])
    stacked = voq.stack(parts, -1)
    np.testing.assert_array_equal(stacked[:, 1:, 20:45], np.stack(parts, -1)[:, 1:, 20:45])


def grown_by_joins(rng, joins, grow, leaf=voq.asarray):
    """An array grown by `joins` concatenations along dim 0 of (1 or 2, 3)
    int pieces, each at the end, the front or both sides as `grow` says (or
    a random one of those), and its NumPy twin."""
    first = rng.integers(0, 1 << 40, (1, 3))
    grown, want = leaf(first), [first]
    for _ in range(joins):
        how = grow if grow != "mixed" else ("append", "prepend", "around")[rng.integers(3)]
        data = rng.integers(0, 1 << 40, (int(rng.integers(1, 3)), 3))
        piece = leaf(data)
        if how == "append":
            grown, want = voq.concatenate([grown, piece]), want + [data]
        elif how == "prepend":
            grown, want = voq.concatenate([piece, grown]), [data] + want
        else:
            grown, want = voq.concatenate([piece, grown, piece]), [data] + want + [data]
    return grown, np.concatenate(want)


@pytest.mark.parametrize("grow", ["append", "prepend", "around", "mixed"])
def test_an_array_grown_by_ten_thousand_joins_reads_as_numpy(grow):
    # Far deeper than a chain of other views may be: joins nested along their
    # own dim are read in one loop, not one call each.
    rng = np.random.default_rng(36)
    grown, want = grown_by_joins(rng, 10_000, grow)
    np.testing.assert_array_equal(grown.numpy(), want)
    n = want.shape[0]
    for at in [0, 1, n // 3, n - 2, n - 1]:
        assert grown[at, 1] == want[at, 1]
        np.testing.assert_array_equal(grown[at], want[at])
    for rows in [slice(5, 9), slice(n // 2, n // 2 + 700), slice(-40, None)]:
        np.testing.assert_array_equal(grown[rows, 1:], want[rows, 1:])
    # A join along the other dim is one more level, read as any other part.
    side = np.arange(2.0 * n).reshape(n, 2).astype(np.int64)
    wide = voq.concatenate([grown, voq.asarray(side)], 1)
    np.testing.assert_array_equal(wide[n // 2 :], np.concatenate([want, side], 1)[n // 2 :])


def test_nested_joins_keep_their_repr():
    # Read as one loop over their parts, the joins stay nested in the graph.
    piece = voq.asarray(np.ones((1, 3)))
    grown = voq.asarray(np.zeros((1, 3)))
    for _ in range(10_000):
        grown = voq.concatenate([grown, piece])
    assert repr(grown) == (
        "Array(shape=(10001, 3,), dtype=f64, storage=Concatenate<Concatenate<Concatenate<"
        "Concatenate<Concatenate<Concatenate<Concatenate<Concatenate<...>, ...>, ...>, ...>, "
        "...>, ...>, ...>, ...>)"
    )
    around = piece
    for _ in range(3):
        around = voq.concatenate([piece, around, piece])
    assert repr(around) == (
        "Array(shape=(7, 3,), dtype=f64, storage=Concatenate<Plain, Concatenate<Plain, "
        "Concatenate<Plain, Plain, Plain>, ...>, ...>)"
    )


def test_compact_parts_grown_one_join_at_a_time_read_as_numpy():
    rng = np.random.default_rng(7)
    grown, want = grown_by_joins(rng, 3_000, "mixed", leaf=voq.compact)
    np.testing.assert_array_equal(grown.numpy(), want)
    np.testing.assert_array_equal(grown[1234:1300], want[1234:1300])


def test_joins_with_other_views_between_them_meet_the_stack_guard():
    data = np.arange(6).reshape(1, 6)
    grown, want = voq.asarray(data), data
    for _ in range(900):
        # A flip between joins: each join's input is a view, read by a call.
        grown = voq.flip(voq.concatenate([grown, voq.asarray(data)]), 1)
        want = np.flip(np.concatenate([want, data]), 1)
    np.testing.assert_array_equal(grown.numpy(), want)
    for _ in range(50_000):
        grown = voq.flip(voq.concatenate([grown, voq.asarray(data)]), 1)
    with pytest.raises(RuntimeError, match="^the chain of arrays is too deep to read"):
        grown.numpy()


# ---------------------------------------------------------------------------
# stack and concatenate


def test_stack_examples():
    a = np.arange(3)
    assert voq.stack([a, a]).shape == (2, 3)
    assert voq.stack([a, a], 1).shape == voq.stack([a, a], dim=-1).shape == (3, 2)
    np.testing.assert_array_equal(voq.stack((a, a + 3), -1).numpy(), np.stack([a, a + 3], -1))
    # Python scalars: each a 0-d array of its own dtype.
    scalars = voq.stack([1, 2, 3])
    assert scalars.shape == (3,) and scalars.dtype == np.int64
    np.testing.assert_array_equal(scalars.numpy(), [1, 2, 3])
    assert voq.stack([np.float32(1), np.float32(2)], dim=-1).shape == (2,)


def test_stack_of_one_array_inserts_a_dim():
    data = np.arange(6.0).reshape(2, 3)
    first = voq.stack([data], 0)
    last = voq.stack([data], 2)
    assert first.shape == (1, 2, 3) and last.shape == (2, 3, 1)
    assert "storage=InsertDim<Plain>" in repr(first)
    assert "storage=Stack<Plain>" in repr(last)
    np.testing.assert_array_equal(first.numpy(), data[None])
    np.testing.assert_array_equal(last.numpy(), data[..., None])


def test_concatenate_examples():
    a, b = np.arange(3), np.arange(10, 12)
    joined = voq.concatenate([a, b])
    assert joined.shape == (5,)
    np.testing.assert_array_equal(joined[2:4], [2, 10])
    empty = np.zeros((2, 0), np.int64)
    c = np.arange(4).reshape(2, 2)
    np.testing.assert_array_equal(
        voq.concatenate([c, empty, c], dim=-1).numpy(), np.concatenate([c, empty, c], 1)
    )
    assert "storage=Concatenate<Plain, Plain, Plain>" in repr(voq.concatenate([c, empty, c], 1))


def test_joined_views_share_the_first_inputs_dtype_object():
    a = voq.asarray(np.zeros((2, 2), STRUCT12))
    for view in [voq.stack([a, a]), voq.concatenate([a, a]), voq.stack([a])]:
        assert view.dtype is a.dtype


def test_concatenate_of_one_array_returns_it():
    a = voq.asarray(np.arange(3))
    assert voq.concatenate([a]) is a
    assert voq.concatenate((a,), dim=-1) is a


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: voq.stack([]), ValueError, "arrays must contain at least one array"),
        (lambda: voq.concatenate([]), ValueError, "arrays must contain at least one array"),
        (
            lambda: voq.stack([np.zeros((2, 2)), np.zeros(2)]),
            ValueError,
            "All arrays must have the same number of dimensions",
        ),
        (
            lambda: voq.concatenate([np.zeros(2), np.zeros((2, 2))]),
            ValueError,
            "All arrays must have the same number of dimensions",
        ),
        (
            lambda: voq.stack([np.zeros((2, 2))] * 2, 3),
            ValueError,
            "dim 3 is out of bounds for array of dimension 3",
        ),
        (
            lambda: voq.stack([np.zeros((2, 2))] * 2, -4),
            ValueError,
            "dim -4 is out of bounds for array of dimension 3",
        ),
        (
            lambda: voq.concatenate([np.zeros((2, 2))] * 2, 2),
            ValueError,
            "dim 2 is out of bounds for array of dimension 2",
        ),
        (
            lambda: voq.concatenate([np.float64(1), np.float64(2)]),
            ValueError,
            "dim 0 is out of bounds for array of dimension 0",
        ),
        (
            lambda: voq.stack([np.zeros(2), np.zeros(3)]),
            RuntimeError,
            "cannot stack arrays of different shapes: [2] != [3]",
        ),
        (
            lambda: voq.stack([np.zeros(2, np.int32), np.zeros(2)]),
            RuntimeError,
            "cannot stack arrays of different dtypes: i32 != f64",
        ),
        (
            lambda: voq.concatenate([np.zeros((2, 2)), np.zeros((2, 3)), np.zeros((1, 2))], 1),
            RuntimeError,
            "cannot stack arrays of different shapes: [2, 5] != [1, 2]",
        ),
        (
            lambda: voq.concatenate([np.zeros(2), np.zeros(2, np.float32)]),
            RuntimeError,
            "cannot stack arrays of different dtypes: f64 != f32",
        ),
        (
            lambda: voq.stack([np.zeros((1,) * 8)] * 2),
            RuntimeError,
            "Too many dimensions: 9 (max=8)",
        ),
        (
            lambda: voq.concatenate([np.zeros(2), object()]),
            ValueError,
            "Unsupported dtype: dtype('O')",
        ),
    ],
)
def test_join_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("function", [voq.stack, voq.concatenate])
def test_join_argument_conversions(function):
    a = np.zeros(2)
    for arrays in ["ab", 5, None]:
        with pytest.raises(TypeError) as info:
            function(arrays)
        assert info.value.__notes__ == ["while processing 'arrays'"]
    with pytest.raises(OverflowError) as info:
        function([a, a], 2**31)
    assert info.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(TypeError) as info:
        function([a, a], dim=1.5)
    assert info.value.__notes__ == ["while processing 'dim'"]
    want = (2, 2) if function is voq.stack else (4,)
    assert function(arrays=[a, a], dim=np.int64(-1)).shape == want
    # A Sequence that is neither a list nor a tuple.
    assert function(collections.UserList([a, a])).ndim in (1, 2)


# ---------------------------------------------------------------------------
# reshape and flatten


@pytest.mark.parametrize(
    "shape, want",
    [(-1, (6,)), ((-1, 2), (3, 2)), ((3, -1), (3, 2)), ((1, 6, 1), (1, 6, 1)), (6, (6,))],
)
def test_reshape_examples(shape, want):
    data = np.arange(6).reshape(2, 3)
    view = voq.reshape(data, shape)
    assert view.shape == want
    np.testing.assert_array_equal(view.numpy(), data.reshape(want))
    np.testing.assert_array_equal(
        voq.asarray(data).reshape(shape=shape).numpy(), data.reshape(want)
    )


def test_reshape_and_flatten_return_the_array_when_nothing_changes():
    a = voq.asarray(np.arange(6).reshape(2, 3))
    assert voq.reshape(a, (2, 3)) is a and a.reshape((2, -1)) is a
    b = voq.asarray(np.arange(4))
    assert voq.flatten(b) is b and b.flatten() is b
    view = voq.reshape(a, 6)
    assert view is not a and view.dtype is a.dtype
    assert "storage=Reshape<Plain>" in repr(view)


def test_flatten_examples():
    data = np.arange(24).reshape(2, 3, 4)
    np.testing.assert_array_equal(voq.flatten(data).numpy(), data.reshape(-1))
    assert voq.flatten(np.float32(2.5)).shape == (1,)
    one = voq.reshape(np.array([7]), ())
    assert one.shape == () and one.item() == 7
    empty = voq.reshape(np.zeros((0, 3)), (3, 0))
    assert empty.shape == (3, 0) and empty.numpy().shape == (3, 0)
    with pytest.raises(TypeError):
        voq.asarray(data).flatten(1)


@pytest.mark.parametrize(
    "source, shape, error, message",
    [
        ((2, 3), (4, -1), ValueError, "Cannot infer dimension size"),
        ((0, 3), -1, ValueError, "Cannot infer dimension size"),
        ((0, 3), (0, -1), ValueError, "Cannot infer dimension size"),
        ((2, 3), (-1, -1), ValueError, "Only one dimension can be inferred (-1)"),
        ((2, 3), (-2, 3), ValueError, "shape must be non negative or -1"),
        ((2, 3), (-2, -1, -1), ValueError, "shape must be non negative or -1"),
        ((2, 3), (-1, -1, -2), ValueError, "Only one dimension can be inferred (-1)"),
        ((2, 3), (1,) * 9, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
        ((2, 3), 4, RuntimeError, "cannot reshape array of shape [2, 3] into shape [4]"),
        ((2,), (), RuntimeError, "cannot reshape array of shape [2] into shape []"),
        (
            (0,),
            (2**40, 2**40, 0),
            RuntimeError,
            "cannot reshape array of shape [0] into shape [1099511627776, 1099511627776, 0]",
        ),
    ],
)
def test_reshape_errors(source, shape, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        voq.reshape(np.zeros(source), shape)


def test_reshape_shape_conversions():
    data = np.zeros(6)
    for shape, message in [
        ([6], "expected an int, or a tuple of ints, got list"),
        (None, "expected an int, or a tuple of ints, got NoneType"),
        ((2, "3"), "'str' object cannot be interpreted as an integer"),
    ]:
        with pytest.raises(TypeError) as info:
            voq.asarray(data).reshape(shape)
        assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(OverflowError):
        voq.reshape(data, 2**64)
    assert voq.reshape(data, (np.int64(2), 3)).shape == (2, 3)


# ---------------------------------------------------------------------------
# slice


def test_slice_examples():
    data = np.arange(12).reshape(3, 4)
    a = voq.asarray(data)
    cases = [
        (1, data[1]),
        ((slice(0, 2), slice(1, 3)), data[0:2, 1:3]),
        ((..., 2), data[..., 2]),
        (-1, data[-1]),
        ((1, 2), data[1, 2]),
        (slice(2, 2), data[2:2]),
        (slice(3, 3), data[3:3]),
        (np.int64(2), data[2]),
    ]
    for index, want in cases:
        for view in [voq.slice(a, index), a.slice(index), voq.slice(data, index=index)]:
            assert view.shape == want.shape
            np.testing.assert_array_equal(view.numpy(), want)
    assert "storage=Slice<Plain>" in repr(a.slice((slice(1, 3),)))
    assert "storage=RemoveDim<Slice<Plain>>" in repr(a.slice((1, 2)))


def test_full_slices_are_new_views():
    a = voq.asarray(np.arange(6).reshape(2, 3))
    for index in [(), ...]:
        view = a.slice(index)
        assert view is not a and view.shape == (2, 3) and view.dtype is a.dtype
    zero_d = voq.asarray(np.float64(2.0))
    assert zero_d.slice(()).shape == () and zero_d.slice(...).item() == 2.0
    empty = voq.asarray(np.zeros((0, 2)))
    assert empty.slice(slice(None)).shape == (0, 2) and empty.slice(...).shape == (0, 2)


@pytest.mark.parametrize(
    "index, error, message",
    [
        (
            (0,) * 9,
            IndexError,
            "too many indices for array: array is 2-dimensional, but 9 were indexed",
        ),
        (
            (..., 0, 0, 0, 0, 0, 0, 0, 0),
            IndexError,
            "too many indices for array: array is 2-dimensional, but 9 were indexed",
        ),
        (
            (0, 0, 0),
            IndexError,
            "too many indices for array: array is 2-dimensional, but 3 were indexed",
        ),
        ((..., 0, ...), IndexError, "an index can only have a single ellipsis ('...')"),
        ([0, 1], TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (1.5, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (3, IndexError, "index 3 is out of bounds for dim 0 with size 3"),
        ((0, -5), IndexError, "index -5 is out of bounds for dim 1 with size 4"),
        ((5, slice(0, 9)), IndexError, "index 5 is out of bounds for dim 0 with size 3"),
        (slice(0, 4), IndexError, "slice stop 4 is out of bounds for dim 0 with size 3"),
        (slice(-4, None), IndexError, "slice start -4 is out of bounds for dim 0 with size 3"),
        (slice(4, None), IndexError, "slice start 4 is out of bounds for dim 0 with size 3"),
        (slice(2, 1), IndexError, "slice start 2 must be <= stop 1 for dim 0"),
        (slice(-1, 1), IndexError, "slice start -1 must be <= stop 1 for dim 0"),
        ((0, slice(5, None)), IndexError, "slice start 5 is out of bounds for dim 1 with size 4"),
        (slice(0, 3, 2), ValueError, "slice step must be 1"),
        (slice(0, 3, 0), ValueError, "slice step cannot be zero"),
    ],
)
def test_slice_errors(index, error, message):
    a = voq.asarray(np.arange(12).reshape(3, 4))
    with pytest.raises(error) as info:
        voq.slice(a, index)
    assert str(info.value) == message


def test_slice_of_a_zero_d_array():
    with pytest.raises(
        IndexError,
        match=re.escape("too many indices for array: array is 0-dimensional, but 1 were indexed"),
    ):
        voq.slice(np.float64(1), 0)


_rng = np.random.default_rng(0)
_square = _rng.standard_normal((512, 512))
_cube = _rng.standard_normal((32, 64, 48)).astype(np.float32)


@pytest.mark.parametrize(
    "source, view, numpy_view",
    [
        (lambda: voq.compact(_square), lambda a: a.T.flatten(), lambda d: d.T.flatten()),
        (lambda: voq.compact(_cube), lambda a: voq.permute_dims(a, (2, 0, 1)).flatten(),
         lambda d: np.transpose(d, (2, 0, 1)).flatten()),
        (lambda: voq.compact(_cube),
         lambda a: voq.permute_dims(a, (2, 0, 1)).reshape((48 * 32, 64)),
         lambda d: np.transpose(d, (2, 0, 1)).reshape(48 * 32, 64)),
        (lambda: voq.compact(_square, params={"block_shape": [512, 8]}), lambda a: a.flatten(),
         lambda d: d.flatten()),
    ],
    ids=["transpose flatten", "permute flatten", "permute reshape", "column blocks flatten"],
)
def test_reshapes_of_blocks_that_every_piece_cuts(source, view, numpy_view):
    # Each read decodes each block of the array at most twice, whatever
    # sliver of it each piece of the read takes.
    array = source()
    before = blocks_decoded()
    data = array.numpy()
    blocks = blocks_decoded() - before
    lazy = view(array)
    want = numpy_view(data)
    reads = [
        lambda: np.testing.assert_array_equal(lazy.numpy(), want),
        lambda: np.testing.assert_array_equal(voq.compact(lazy).numpy(), want),
        lambda: np.testing.assert_array_equal(lazy[want.shape[0] // 3 :],
                                              want[want.shape[0] // 3 :]),
        # voq sums in its own block order: close to NumPy's, not bit equal.
        lambda: np.testing.assert_allclose(lazy.sum().item(), want.sum(dtype=np.float64),
                                           rtol=1e-5, atol=1e-3),
    ]
    for read in reads:
        before = blocks_decoded()
        read()
        assert blocks_decoded() - before <= 2 * blocks


_columns = _rng.standard_normal((1024, 1024))


@pytest.mark.parametrize(
    "view, numpy_view",
    [
        (lambda a: voq.reshape(voq.reshape(a, (-1,)) * 2, (1024, 1024)), lambda d: d * 2),
        (lambda a: voq.reshape(voq.roll(voq.reshape(a, (-1,)), 37), (1024, 1024)),
         lambda d: np.roll(d.reshape(-1), 37).reshape(1024, 1024)),
        (lambda a: voq.reshape(a, (512, 2048)) + 1, lambda d: d.reshape(512, 2048) + 1),
        (lambda a: voq.reshape(a, (-1,)) * 2, lambda d: d.reshape(-1) * 2),
    ],
    ids=["flatten and back", "rolled flatten", "rows merged", "flattened"],
)
def test_parts_of_regrouped_column_blocks_decode_no_more_than_the_whole(view, numpy_view):
    # Blocks that span whole columns: every row of the view takes a sliver of
    # every block under it. A part read in rows decodes each block it needs
    # a few times at most, never once per row.
    array = voq.compact(_columns, params={"block_shape": [1024, 8]})
    lazy, want = view(array), numpy_view(_columns)
    before = blocks_decoded()
    np.testing.assert_array_equal(lazy.numpy(), want)
    whole = blocks_decoded() - before
    n = want.shape[0]
    parts = [np.s_[n // 4 : n // 2]] + (
        [np.s_[3 * n // 8 : 5 * n // 8, want.shape[1] * 3 // 8 : want.shape[1] * 5 // 8]]
        if want.ndim == 2 else [])
    for part in parts:
        before = blocks_decoded()
        np.testing.assert_array_equal(lazy[part], want[part])
        assert blocks_decoded() - before <= 2 * whole, part


def test_parts_of_a_row_joining_view_of_a_computed_graph_decode_each_block_once():
    # A view that joins pairs of rows of a graph over a 72 MiB array in
    # column strips. Each row of a part takes a sliver of every strip it
    # needs, more than the cache keeps: a part read in rows would decode
    # them all again for each; read in columns, each strip is decoded once.
    # The pair sums of rows read their input the same way, planned or not.
    def pair_sums(x):
        return voq.sum(voq.permute_dims(voq.reshape(x, (1536, 2, 3072)), (1, 0, 2)), dim=0)

    data = _rng.standard_normal((3072, 3072))
    array = voq.compact(data, params={"block_shape": [3072, 144]})
    lazy, want = array * 2 + 1, data * 2 + 1
    joined, joined_want = voq.reshape(lazy, (1536, 6144)), want.reshape(1536, 6144)
    reads = [
        (lambda: joined[384:1152, 1536:4608], joined_want[384:1152, 1536:4608]),
        (lambda: joined[:, 1536:3072], joined_want[:, 1536:3072]),
        (lambda: joined[:, 4000:4003], joined_want[:, 4000:4003]),
        (lambda: joined.numpy(), joined_want),
        (lambda: pair_sums(lazy).numpy(), want[0::2] + want[1::2]),
        # (Naming the array twice, the graph is read through a plan.)
        (lambda: pair_sums(array * array + array).numpy(),
         (data * data + data)[0::2] + (data * data + data)[1::2]),
    ]
    for read, expected in reads:
        before = blocks_decoded()
        got = read()
        assert blocks_decoded() - before <= 2 * 22
        np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_pair_sums_of_rows_of_column_blocks_decode_each_block_once():
    # The sum of each pair of rows (a reduction over the pair dim of a
    # regrouping) of a 72 MiB array in column strips: its output is read in
    # pieces, each reducing its own part of the array. Pieces of rows would
    # each take a sliver of every strip, more than the cache keeps; pieces
    # of columns take a strip or two each.
    data = _rng.standard_normal((3072, 3072))
    array = voq.compact(data, params={"block_shape": [3072, 144]})
    pairs = voq.permute_dims(voq.reshape(array, (1536, 2, 3072)), (1, 0, 2))
    before = blocks_decoded()
    got = voq.sum(pairs, dim=0).numpy()
    assert blocks_decoded() - before <= 2 * 22
    np.testing.assert_allclose(got, data[0::2] + data[1::2], rtol=1e-12)


def test_reductions_of_pair_sums_of_rows_of_column_blocks_read_slabs_across_the_strips():
    # The pair sums of rows over a 72 MiB array in column strips, reduced
    # again or compressed: each band of a few of their rows would reduce a
    # sliver of every strip, decoding them all again for each. Read in slabs
    # of rows, each cut across the strips, every strip is decoded once a
    # slab; planned (the graph names the array twice) or not.
    data = _rng.standard_normal((3072, 3072))
    array = voq.compact(data, params={"block_shape": [3072, 144]})
    for lazy, want in ((array * 2 + 1, data * 2 + 1),
                       (array * array + array, data * data + data)):
        pairs = voq.sum(voq.permute_dims(voq.reshape(lazy, (1536, 2, 3072)), (1, 0, 2)), dim=0)
        pairs_want = want[0::2] + want[1::2]
        reads = [
            (lambda: voq.sum(pairs).item(), pairs_want.sum()),
            (lambda: voq.max(pairs).item(), pairs_want.max()),
            (lambda: voq.sum(pairs, dim=1).numpy(), pairs_want.sum(axis=1)),
            (lambda: voq.compact(pairs), pairs_want),
        ]
        check_reads_decode_at_most(reads, 3 * 22, rtol=1e-9)


def test_parts_across_the_joined_rows_of_a_view_decode_each_block_once():
    # Over two 72 MiB arrays in column strips: a part of the view joining
    # pairs of rows of 2a + b that runs from the end of the first row of each
    # pair into the second lies densely in no box of the input, but its two
    # sides do (the even rows of some columns, the odd rows of others), and
    # are read apart; a part of the pair sums of rows reads only its own
    # columns of the arrays. Read in rows, either would decode every strip
    # again for each few rows.
    d1, d2 = _rng.standard_normal((3072, 3072)), _rng.standard_normal((3072, 3072))
    a1, a2 = (voq.compact(d, params={"block_shape": [3072, 144]}) for d in (d1, d2))
    lazy, want = a1 * 2 + a2, d1 * 2 + d2
    pairs = voq.sum(voq.permute_dims(voq.reshape(lazy, (1536, 2, 3072)), (1, 0, 2)), dim=0)
    reads = [
        (lambda: voq.reshape(lazy, (1536, 6144))[307:819, 1228:3276],
         want.reshape(1536, 6144)[307:819, 1228:3276]),
        (lambda: pairs[307:819, 614:1638], (want[0::2] + want[1::2])[307:819, 614:1638]),
    ]
    check_reads_decode_at_most(reads, 44, rtol=1e-12)
