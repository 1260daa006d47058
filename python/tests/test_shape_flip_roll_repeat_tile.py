"""flip, roll, repeat and tile: lazy views checked against NumPy."""

import numpy as np
import pytest

import voq

from support import (
    PACKED9,
    STRUCT12,
    assert_views_read,
    check_random_chains,
    compact_read_in_pieces,
    random_shape,
    random_source,
)

DTYPES = [np.uint8, np.int16, np.float32, np.int64, np.complex128, np.bool_, STRUCT12, PACKED9]


def tile_np(x, repeats, dim):
    return np.concatenate([x] * repeats, axis=dim) if repeats else np.delete(x, np.s_[:], dim)


def random_op(rng, array, expected):
    """One random flip, roll, repeat or tile of both the voq array and its
    NumPy counterpart."""
    n = expected.ndim
    op = ["flip", "roll", "repeat", "tile"][rng.integers(0, 4 if n < 8 else 2)]
    method = rng.integers(0, 2) == 1
    call = getattr(array, op) if method else lambda *a: getattr(voq, op)(array, *a)
    if op == "flip":
        dims = [d for d in range(n) if rng.integers(0, 2)]
        dims = [d - n if rng.integers(0, 2) else d for d in rng.permutation(dims).tolist()]
        dim = None if rng.integers(0, 3) == 0 else (dims[0] if len(dims) == 1 else tuple(dims))
        return call(dim), np.flip(expected, axis=dim)
    dim = int(rng.integers(-n, n))
    if op == "roll":
        shift = int(rng.integers(-12, 13))
        return call(shift, dim), np.roll(expected, shift, axis=dim)
    repeats = int(rng.integers(0, 4))
    if op == "repeat":
        return call(repeats, dim), np.repeat(expected, repeats, axis=dim)
    return call(repeats, dim), tile_np(expected, repeats, dim)


def random_index(rng, shape):
    """A tuple of slices, with now and then an integer (which drops its dim)."""
    index = []
    for extent in shape:
        a, b = sorted(int(v) for v in rng.integers(0, extent + 1, size=2))
        if extent and rng.integers(0, 4) == 0:
            index.append(int(rng.integers(0, extent)))
        else:
            index.append(slice(a, b))
    return tuple(index)


def test_random_chains_match_numpy():
    def make_source(rng, case):
        shape = random_shape(rng, case, min_ndim=1, extent_limit=6, empty_every=7)
        return random_source(rng, shape, DTYPES[case % len(DTYPES)])

    check_random_chains(np.random.default_rng(6107), 300, make_source, random_op, random_index)


def test_long_reads_in_pieces_match_numpy():
    source, data = compact_read_in_pieces()
    views = [
        (source.flip(), np.flip(data)),
        (source.roll(-17, 1).flip(0), np.flip(np.roll(data, -17, 1), 0)),
        (source.repeat(3, 0).tile(4, 1), np.tile(np.repeat(data, 3, 0), (1, 4))),
        # A tile over the leaf reads it once into one copy and fills the rest.
        (source.tile(3, 0), np.tile(data, (3, 1))),
        (source.tile(4, 1), np.tile(data, (1, 4))),
        (
            source.tile(3, 0).repeat(2, 1).roll(5, 0),
            np.roll(np.repeat(np.tile(data, (3, 1)), 2, 1), 5, 0),
        ),
    ]

    def index_of(shape):
        rows, cols = shape
        return (slice(rows // 7, rows - rows // 5), slice(cols // 3, cols - 1))

    assert_views_read(views, index_of)


@pytest.mark.parametrize(
    "dim, want",
    [
        (None, [[6, 5, 4], [3, 2, 1]]),
        ((0, 1), [[6, 5, 4], [3, 2, 1]]),
        (0, [[4, 5, 6], [1, 2, 3]]),
        (1, [[3, 2, 1], [6, 5, 4]]),
        (-1, [[3, 2, 1], [6, 5, 4]]),
        (np.int64(1), [[3, 2, 1], [6, 5, 4]]),
    ],
)
def test_flip_examples(dim, want):
    data = np.array([[1, 2, 3], [4, 5, 6]])
    np.testing.assert_array_equal(voq.flip(data, dim).numpy(), want)
    np.testing.assert_array_equal(voq.asarray(data).flip(dim=dim).numpy(), want)


def test_sub_region_examples():
    flipped = voq.flip(np.array([1, 2, 3, 4]))
    np.testing.assert_array_equal(flipped[1:3], [3, 2])
    assert flipped[2:2].shape == (0,)
    rolled = voq.roll(np.arange(5), 2)
    assert [rolled[3:5].tolist(), rolled[0:2].tolist(), rolled[1:4].tolist()] == [
        [1, 2],
        [3, 4],
        [4, 0, 1],
    ]
    repeated = voq.repeat(np.array([10, 20, 30]), 3)
    np.testing.assert_array_equal(repeated[2:7], [10, 20, 20, 20, 30])
    np.testing.assert_array_equal(repeated[4:5], [20])
    tiled = voq.tile(np.array([10, 20, 30]), 4)
    np.testing.assert_array_equal(tiled[4:6], [20, 30])
    np.testing.assert_array_equal(tiled[2:4], [30, 10])
    np.testing.assert_array_equal(tiled[1:11], [20, 30, 10, 20, 30, 10, 20, 30, 10, 20])
    np.testing.assert_array_equal(tiled[1:6], [20, 30, 10, 20, 30])


def test_roll_examples():
    data = np.arange(5)
    for shift, want in [(2, [3, 4, 0, 1, 2]), (-1, [1, 2, 3, 4, 0]), (7, [3, 4, 0, 1, 2])]:
        np.testing.assert_array_equal(voq.roll(data, shift).numpy(), want)
    whole_turn = voq.roll(data, 5)  # still a view, whose shift reduces to 0
    assert "Roll" in repr(whole_turn)
    np.testing.assert_array_equal(whole_turn.numpy(), data)
    two = np.array([[0, 1, 2], [3, 4, 5]])
    np.testing.assert_array_equal(voq.roll(two, 1, 0).numpy(), [[3, 4, 5], [0, 1, 2]])
    np.testing.assert_array_equal(voq.roll(two, 1, -1).numpy(), [[2, 0, 1], [5, 3, 4]])
    np.testing.assert_array_equal(voq.roll(np.zeros((2, 0)), 3, 1).numpy(), np.zeros((2, 0)))


@pytest.mark.parametrize("op", ["repeat", "tile"])
def test_repeat_and_tile_examples(op):
    data = np.array([[1, 2], [3, 4]])
    np_op = np.repeat if op == "repeat" else lambda x, r, axis: tile_np(x, r, axis)
    for dim in (0, 1, -1):
        got = getattr(voq, op)(data, 2, dim)
        np.testing.assert_array_equal(got.numpy(), np_op(data, 2, axis=dim))
    one = np.array([1, 2, 3])
    expected = np_op(one, 2, axis=0)
    for got in [
        getattr(voq, op)(one, 2),
        getattr(voq, op)(one, 2, None),
        getattr(voq, op)(one, 2, dim=None),
        getattr(voq, op)(array=one, repeats=2, dim=None),
        getattr(voq.asarray(one), op)(repeats=np.uint8(2)),
    ]:
        np.testing.assert_array_equal(got.numpy(), expected)
    empty = getattr(voq, op)(data, 0, 1)
    assert empty.shape == (2, 0)
    assert empty.numpy().shape == (2, 0)
    assert getattr(voq, op)(np.zeros((3, 0)), 5, 1).shape == (3, 0)
    record = np.array([(1, 2.5, 3), (4, 5.5, 6)], dtype=STRUCT12)
    got = getattr(voq, op)(record, 3)
    assert got.dtype == STRUCT12
    np.testing.assert_array_equal(got.numpy(), np_op(record, 3, axis=0))


def test_unchanged_views_are_the_input_array():
    array = voq.asarray(np.arange(6).reshape(2, 3))
    eight = voq.asarray(np.zeros((1,) * 8))
    scalar = voq.asarray(3)
    assert voq.flip(array, ()) is array
    assert array.flip(()) is array
    assert voq.flip(scalar) is scalar
    assert voq.roll(array, 0, 1) is array
    assert array.roll(0, dim=0) is array
    assert voq.repeat(array, 1, 0) is array
    assert voq.tile(array, 1, 1) is array
    assert voq.repeat(eight, 1, 0) is eight
    assert eight.tile(1, 7) is eight
    flipped = voq.flip(np.arange(3), ())
    assert isinstance(flipped, voq.Array) and flipped.shape == (3,)


def test_views_describe_their_storage_and_keep_the_dtype():
    array = voq.asarray(np.arange(4, dtype=np.float32))
    for view, name in [
        (array.flip(), "Flip"),
        (array.roll(1), "Roll"),
        (array.repeat(2), "Repeat"),
        (array.tile(2), "Tile"),
    ]:
        assert name in repr(view)
        assert view.dtype == np.float32
    assert "Tile" in repr(array.flip().roll(1).repeat(2).tile(2))


NEED_DIM = "dim must be specified for arrays with ndim != 1"


def out_of_bounds(dim, ndim):
    return f"dim {dim} is out of bounds for array of dimension {ndim}"


def not_dims(name):
    return f"expected an int, or a tuple of ints, got {name}"


# (call on a 2 x 3 array, exception, message or None for the interpreter's, noted parameter)
ERRORS = [
    (lambda a: voq.flip(a, (0, 0)), RuntimeError, "duplicate dim 0 in flip", None),
    (lambda a: voq.flip(a, (0, -2)), RuntimeError, "duplicate dim 0 in flip", None),
    (lambda a: voq.flip(a, 2), ValueError, out_of_bounds(2, 2), None),
    (
        lambda a: voq.flip(a, (0,) * 9),
        ValueError,
        "Number of dimensions 9 exceeds the maximum supported 8",
        None,
    ),
    (lambda a: voq.flip(a, [0]), TypeError, not_dims("list"), "dim"),
    (lambda a: a.flip(1.0), TypeError, not_dims("float"), "dim"),
    (lambda a: voq.flip(a, (0, "1")), TypeError, None, "dim"),
    (lambda a: voq.flip(a, 2**31), OverflowError, None, "dim"),
    (lambda a: voq.flip(3, 0), ValueError, out_of_bounds(0, 0), None),
    (lambda a: voq.roll(a, 1), ValueError, NEED_DIM, None),
    (lambda a: voq.roll(a, 0), ValueError, NEED_DIM, None),
    (lambda a: voq.roll(a, 1, 2), ValueError, out_of_bounds(2, 2), None),
    (lambda a: voq.roll(3, 1), ValueError, NEED_DIM, None),
    (lambda a: voq.roll(3, 1, 0), ValueError, out_of_bounds(0, 0), None),
    (lambda a: voq.roll(a, 2**63, 0), OverflowError, None, "shift"),
    (lambda a: voq.roll(a, 1.0, 0), TypeError, None, "shift"),
    (lambda a: a.roll(1, "0"), TypeError, None, "dim"),
    (lambda a: voq.repeat(a, -1, 0), ValueError, "repeats must be non-negative, got -1", "repeats"),
    (lambda a: voq.tile(a, -1, 0), ValueError, "repeats must be non-negative, got -1", "repeats"),
    (
        lambda a: a.repeat(-(2**70), 0),
        ValueError,
        f"repeats must be non-negative, got {-(2**70)}",
        "repeats",
    ),
    (lambda a: voq.repeat(a, 2**70, 0), OverflowError, f"repeats ({2**70}) exceeds u64", "repeats"),
    (lambda a: voq.repeat(a, 1.5, 0), TypeError, None, "repeats"),
    (lambda a: voq.repeat(a, 2), ValueError, NEED_DIM, None),
    (lambda a: voq.repeat(a, 2, 2), ValueError, out_of_bounds(2, 2), None),
    (lambda a: a.repeat(2, -3), ValueError, out_of_bounds(-3, 2), None),
    (lambda a: voq.tile(a, 2), ValueError, NEED_DIM, None),
    (lambda a: voq.tile(a, 2, 2**31), OverflowError, None, "dim"),
    (lambda a: a.tile(2**64, 0), OverflowError, f"repeats ({2**64}) exceeds u64", "repeats"),
]


@pytest.mark.parametrize("call, error, message, note", ERRORS)
def test_argument_errors(call, error, message, note):
    with pytest.raises(error) as info:
        call(voq.asarray(np.zeros((2, 3))))
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


@pytest.mark.parametrize("op", ["repeat", "tile"])
def test_repeat_and_tile_refuse_what_they_cannot_build(op):
    eight = np.zeros((1,) * 8, np.uint8)
    with pytest.raises(RuntimeError) as info:
        getattr(voq, op)(eight, 2, 0)
    assert str(info.value) == (
        f"{op} requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"
    )
    huge = voq.asarray(np.broadcast_to(np.zeros(1, np.uint8), (2**62,)))
    with pytest.raises(RuntimeError) as info:
        getattr(voq, op)(huge, 4)
    assert str(info.value) == (
        f"{op} overflow: shape[0] (4611686018427387904) * repeats (4) exceeds u64"
    )
    wide = voq.asarray(np.broadcast_to(np.zeros(1, np.uint8), (2**31, 2**31)))
    with pytest.raises(RuntimeError) as info:
        getattr(voq, op)(wide, 4, 1)
    assert str(info.value) == (
        "shape has overflowed u64 product with itemsize 1: [2147483648, 8589934592]"
    )
