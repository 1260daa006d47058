"""Reads into NumPy: indexing, `out`, `item`, `plain`, and the protocol slots."""

import re

import numpy as np
import pytest

import voq

DATA = np.arange(5 * 4 * 3, dtype=np.float32).reshape(5, 4, 3)

BOOL_INDEX = (
    "bool indexes are not supported: only integers, slices (`:`), and ellipsis (`...`) are "
    "valid indices"
)

INDEXES = [
    None,
    (),
    0,
    -5,
    4,
    np.int64(2),
    slice(None),
    slice(1, 3),
    slice(-2, None),
    slice(2, 2),
    slice(5, 5),
    slice(None, -1),
    (1, slice(None), 2),
    (Ellipsis,),
    (Ellipsis, 1),
    (0, Ellipsis, 1),
    (slice(1, 4), Ellipsis),
    (1, 2, 0),
    (1, 2, 0, Ellipsis),
]


@pytest.fixture(params=["plain", "compact"])
def array(request):
    if request.param == "plain":
        return voq.asarray(DATA)
    return voq.compact(DATA, params={"block_shape": [2, 3, 2]})


@pytest.mark.parametrize("index", INDEXES, ids=repr)
def test_index_reads_match_numpy(array, index):
    expected = DATA if index is None else DATA[index]
    got = array.numpy(index)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
    if index is not None:
        np.testing.assert_array_equal(array[index], expected)
        np.testing.assert_array_equal(array.plain(index).numpy(), expected)


@pytest.mark.parametrize(
    "index, error, message",
    [
        (5, IndexError, "index 5 is out of bounds for dim 0 with size 5"),
        (-6, IndexError, "index -6 is out of bounds for dim 0 with size 5"),
        ((0, 4), IndexError, "index 4 is out of bounds for dim 1 with size 4"),
        (slice(6, None), IndexError, "slice start 6 is out of bounds for dim 0 with size 5"),
        (slice(-7, None), IndexError, "slice start -7 is out of bounds for dim 0 with size 5"),
        (slice(0, 6), IndexError, "slice stop 6 is out of bounds for dim 0 with size 5"),
        (slice(3, 1), IndexError, "slice start 3 must be <= stop 1 for dim 0"),
        # Slice bounds of any size are taken exactly, never clamped.
        (
            slice(None, 10**30),
            IndexError,
            f"slice stop {10**30} is out of bounds for dim 0 with size 5",
        ),
        (slice(2**63 - 1, None), IndexError,
         "slice start 9223372036854775807 is out of bounds for dim 0 with size 5"),
        ((0, slice(-(2**64), 2)), IndexError,
         f"slice start {-(2**64)} is out of bounds for dim 1 with size 4"),
        (
            slice(2**64 + 3, 2),
            IndexError,
            f"slice start {2**64 + 3} is out of bounds for dim 0 with size 5",
        ),
        (slice(None, None, 2), ValueError, "slice step must be 1"),
        ((Ellipsis, Ellipsis), IndexError, "an index can only have a single ellipsis ('...')"),
        (
            (0, 0, 0, 0),
            IndexError,
            "too many indices for array: array is 3-dimensional, but 4 were indexed",
        ),
        (
            (0,) * 9,
            IndexError,
            "too many indices for array: array is 3-dimensional, but 9 were indexed",
        ),
        (1.5, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        ([0], TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        # An int beyond 64 bits is out of bounds like any other.
        (2**63, IndexError, "index 9223372036854775808 is out of bounds for dim 0 with size 5"),
        (-(2**70), IndexError, f"index {-(2**70)} is out of bounds for dim 0 with size 5"),
        ((0, 2**64), IndexError, f"index {2**64} is out of bounds for dim 1 with size 4"),
        # Past the interpreter's limit on decimal digits: written in hexadecimal.
        pytest.param(
            10**5000,
            IndexError,
            f"index {hex(10**5000)} is out of bounds for dim 0 with size 5",
            id="10**5000",
        ),
        (
            (0, Ellipsis, Ellipsis, 2**64),
            IndexError,
            "an index can only have a single ellipsis ('...')",
        ),
        # A bool is not the int 0 or 1 here (NumPy reads it as a mask).
        (True, IndexError, BOOL_INDEX),
        (False, IndexError, BOOL_INDEX),
        (np.True_, IndexError, BOOL_INDEX),
        ((0, np.False_), IndexError, BOOL_INDEX),
        ((1, True, 0), IndexError, BOOL_INDEX),
    ],
)
def test_index_errors(array, index, error, message):
    for read in (array.numpy, array.__getitem__):
        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            read(index)


LONG = 2**64 - 2  # the extent of a tile of [0, 1], whose element i is i % 2


@pytest.mark.parametrize(
    "index, value",
    [(2**63, 0), (LONG - 1, 1), (-LONG, 0), (-(2**63) - 1, 1), (LONG, None), (-LONG - 1, None)],
)
def test_ints_past_64_signed_bits_index_a_longer_dim(index, value):
    long = voq.tile(np.array([0, 1], np.uint8), LONG // 2)
    if value is None:
        message = f"^index {index} is out of bounds for dim 0 with size {LONG}$"
        with pytest.raises(IndexError, match=message):
            long[index]
    else:
        assert long[index] == value


HUGE = 2**63 + 5  # zeros, then 1, 2, 3, 4, 5


def past_huge(bound, value):
    return f"slice {bound} {value} is out of bounds for dim 0 with size {HUGE}"


@pytest.mark.parametrize(
    "index, expected",
    [
        (slice(2**63 + 1, 2**63 + 3), [2, 3]),
        (slice(2**63 + 5, None), []),
        (slice(2**63 - 1, 2**63 + 2), [0, 1, 2]),
        (slice(-HUGE, 2), [0, 0]),
        (slice(-3, HUGE), [3, 4, 5]),
        (slice(2**63 + 6, None), past_huge("start", 2**63 + 6)),
        (slice(0, 2**64), past_huge("stop", 2**64)),
        (slice(-HUGE - 1, None), past_huge("start", -HUGE - 1)),
        (slice(2**63 + 3, 2**63 + 1),
         f"slice start {2**63 + 3} must be <= stop {2**63 + 1} for dim 0"),
        (slice(HUGE, -1), f"slice start {HUGE} must be <= stop -1 for dim 0"),
    ],
)
def test_slice_bounds_past_64_signed_bits_are_exact(index, expected):
    zeros = voq.tile(np.zeros(1, np.uint8), 2**63)
    long = voq.concatenate([zeros, np.arange(1, 6, dtype=np.uint8)])
    assert long.shape == (HUGE,)
    reads = (long.__getitem__, long.numpy, lambda i: long.slice((i,)).numpy())
    for read in reads:
        if isinstance(expected, str):
            with pytest.raises(IndexError, match="^" + re.escape(expected) + "$"):
                read(index)
        else:
            np.testing.assert_array_equal(read(index), np.array(expected, np.uint8))


def test_subscript_with_none_is_an_index_item(array):
    with pytest.raises(TypeError, match="only integers"):
        array[None]


def test_zero_extent_dimension():
    a = voq.compact(np.zeros((3, 0, 2)))
    assert a.size == 0 and a.shape == (3, 0, 2)
    assert a.numpy().shape == (3, 0, 2)
    assert a.numpy((Ellipsis, slice(None))).shape == (3, 0, 2)


def test_out_is_filled_and_returned(array):
    out = np.full((4, 3), -1, dtype=np.float32)
    assert array.numpy(2, out=out) is out
    np.testing.assert_array_equal(out, DATA[2])
    # A zero stride on an extent-1 dimension is accepted.
    out = np.lib.stride_tricks.as_strided(np.zeros(3, dtype=np.float32), (1, 3), (0, 4))
    array.numpy((slice(1, 2), 0), out=out)
    np.testing.assert_array_equal(out, DATA[1:2, 0])


@pytest.mark.parametrize(
    "out, message",
    [
        (np.zeros((4, 3), dtype=np.int32), "out has dtype int32, expected float32"),
        (np.zeros((3, 4), dtype=np.float32), "out has shape [3, 4], expected [4, 3]"),
        (
            np.zeros((4, 3), dtype=np.float32)[::-1],
            "out array has a negative stride -12 on dim 0, unsupported",
        ),
        (np.broadcast_to(np.zeros(3, dtype=np.float32), (4, 3)), "out is not writeable"),
        (
            np.lib.stride_tricks.as_strided(np.zeros(3, dtype=np.float32), (4, 3), (0, 4)),
            "out has a zero stride on dim 0, broadcast views cannot be written into",
        ),
        (
            np.frombuffer(bytearray(49), dtype=np.float32, offset=1, count=12).reshape(4, 3),
            "out array is not aligned to 4 bytes",
        ),
        (
            np.lib.stride_tricks.as_strided(
                np.zeros(40, dtype=np.uint8).view(np.float32)[:1], (4, 3), (6, 4)
            ),
            "out has stride 6 on dim 0, which is not a multiple of the dtype alignment 4",
        ),
    ],
)
def test_out_errors(array, out, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        array.numpy(2, out=out)


def test_out_overlapping_the_source_goes_through_a_temporary():
    # NumPy-style in-place reads: voq reads into a temporary when `out`
    # shares memory with an input the chain reads, so no element is read
    # after it was overwritten.
    data = np.arange(10.0)
    a = voq.asarray(data[:8])
    a.numpy(slice(0, 7), out=data[1:8])
    np.testing.assert_array_equal(data, [0, 0, 1, 2, 3, 4, 5, 6, 8, 9])
    data = np.arange(16.0).reshape(4, 4)
    voq.asarray(data.T).numpy(out=data)
    np.testing.assert_array_equal(data, np.arange(16.0).reshape(4, 4).T)
    # The input may sit anywhere in the chain, under views or beside other
    # inputs.
    data = np.arange(6.0)
    voq.flip(data).numpy(out=data)
    np.testing.assert_array_equal(data, [5, 4, 3, 2, 1, 0])
    data = np.arange(8.0)
    voq.concatenate([np.zeros(2), voq.flip(data[4:])]).numpy(out=data[2:8])
    np.testing.assert_array_equal(data, [0, 1, 0, 0, 7, 6, 5, 4])


def test_new_results_follow_the_dimension_list():
    data = np.arange(24, dtype=np.int32).reshape(2, 3, 4)
    view = data.transpose(1, 2, 0)  # memory runs dim 2, then 0, then 1
    got = voq.asarray(view).numpy()
    np.testing.assert_array_equal(got, view)
    assert got.strides == view.strides
    got = voq.asarray(view).numpy((slice(None), 1))
    np.testing.assert_array_equal(got, view[:, 1])
    assert got.strides == (4, 12)


def test_item():
    assert voq.asarray(np.float64(2.5)).item() == 2.5
    assert voq.compact(np.array(3, dtype=np.uint16)).item() == 3
    struct = np.array((1, 2.5), dtype=[("a", "<i4"), ("b", "<f8")])
    assert voq.asarray(struct).item() == (1, 2.5)
    with pytest.raises(
        ValueError, match="^item\\(\\) requires a zero-dimensional array, got an array with ndim 1$"
    ):
        voq.asarray([1]).item()


def test_plain_is_an_independent_in_memory_copy():
    source = np.arange(6.0).reshape(2, 3)
    p = voq.compact(source).plain()
    assert repr(p) == "Array(shape=(2, 3,), dtype=f64, storage=Plain)"
    np.testing.assert_array_equal(p.numpy(), source)
    assert voq.asarray(source).plain((0, 1)).shape == ()


def test_shape_ndim_size_len():
    a = voq.asarray(np.zeros((3, 4, 5)))
    assert (a.shape, a.ndim, a.size, len(a)) == ((3, 4, 5), 3, 60, 3)
    assert len(voq.compact([[1, 2], [3, 4], [5, 6]])) == 3
    with pytest.raises(ValueError, match="^zero-dimensional array has no length$"):
        len(voq.compact(5))


@pytest.mark.parametrize("value", [1, [1], np.zeros((2, 2))])
def test_truth_value_is_ambiguous(value):
    with pytest.raises(
        ValueError,
        match=re.escape(
            "the truth value of a voq.Array is ambiguous; use .any() or .all(), and .item() to "
            "get a Python bool"
        ),
    ):
        bool(voq.compact(value))


def test_unary_plus():
    a = voq.asarray(np.zeros(3, dtype=np.float32))
    assert +a is a
    for value, name in [
        (np.zeros(2, dtype=bool), "bool"),
        (np.zeros(2, dtype=[("x", "u1")]), None),
    ]:
        with pytest.raises(
            RuntimeError, match=r"^Op positive does not support operands with dtypes \["
        ) as e:
            +voq.asarray(value)
        if name:
            assert str(e.value) == f"Op positive does not support operands with dtypes [{name}]"


def test_repr_and_str():
    a = voq.compact(np.float64(1.0))
    assert repr(a) == str(a) == "Array(shape=(), dtype=f64, storage=Compact)"
    b = voq.asarray(np.zeros(5, dtype=np.complex64))
    assert repr(b) == "Array(shape=(5,), dtype=Complex<f32>, storage=Plain)"
    s = voq.asarray(np.zeros(2, dtype=[("x", "<i4")]))
    assert repr(s).startswith("Array(shape=(2,), dtype=Dtype { ")
