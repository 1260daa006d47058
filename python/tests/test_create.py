"""asarray and compact: wrapping without copies, compression, scalars, lists."""

import re

import numpy as np
import pytest

import voq


def test_asarray_wraps_numpy_without_copying():
    data = np.arange(12.0).reshape(3, 4)
    a = voq.asarray(data)
    data[1, 2] = -7.0
    assert a.numpy()[1, 2] == -7.0
    assert repr(a) == "Array(shape=(3, 4,), dtype=f64, storage=Plain)"


@pytest.mark.parametrize(
    "view",
    [
        lambda d: d.T,
        lambda d: d[:, 1:3],
        lambda d: np.broadcast_to(d[:1], (4, 5)),
        lambda d: d[::2],
    ],
    ids=["transposed", "sliced", "broadcast", "stepped"],
)
def test_asarray_of_views_reads_through_their_strides(view):
    data = np.arange(20, dtype=np.int16).reshape(4, 5)
    v = view(data)
    a = voq.asarray(v)
    np.testing.assert_array_equal(a.numpy(), v)
    data += 1  # writes show through: nothing was copied
    np.testing.assert_array_equal(a.numpy(), view(data))


def test_negative_strides_are_refused():
    with pytest.raises(ValueError, match="^Negative strides are not supported$"):
        voq.asarray(np.arange(5)[::-1])


def test_asarray_returns_an_array_itself_unless_cast():
    a = voq.asarray(np.arange(3, dtype=np.int32))
    assert voq.asarray(a) is a
    assert voq.asarray(a, params={"codec": "zstd"}) is a
    b = voq.asarray(a, dtype=np.int32)
    assert b is not a and b.dtype == np.int32
    np.testing.assert_array_equal(b.numpy(), [0, 1, 2])


@pytest.mark.parametrize(
    "value, dtype",
    [
        (True, np.bool_),
        (5, np.int64),
        (2**63, np.uint64),
        (-(2**63), np.int64),
        (2.5, np.float64),
        (1 + 2j, np.complex128),
        (np.float32(1.5), np.float32),
        (np.float16(0.333), np.float16),
        (np.uint8(200), np.uint8),
        (np.int16(-3), np.int16),
        (np.complex64(1 - 1j), np.complex64),
        (np.bool_(True), np.bool_),
        (np.array(7, dtype=np.uint32), np.uint32),
    ],
)
@pytest.mark.parametrize("make", [voq.asarray, voq.compact])
def test_scalars_become_zero_dimensional_arrays(value, dtype, make):
    a = make(value)
    assert a.shape == () and a.ndim == 0 and a.size == 1 and a.dtype == dtype
    item = a.item()
    assert item == value and type(item) is type(np.asarray(value).item())
    assert a.numpy().shape == () and a.numpy().dtype == dtype
    storage = "Scalar" if make is voq.asarray else "Compact"
    assert repr(a) == f"Array(shape=(), dtype={display(dtype)}, storage={storage})"


def display(dtype):
    """voq's short dtype name."""
    dt = np.dtype(dtype)
    if dt.kind == "c":
        return f"Complex<f{dt.itemsize * 4}>"
    return "bool" if dt.kind == "b" else f"{dt.kind}{dt.itemsize * 8}"


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1])
def test_integers_beyond_64_bits_are_refused(value):
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        voq.asarray(value)


@pytest.mark.parametrize(
    "value, dtype, shape",
    [
        ([1, 2, 3], np.int64, (3,)),
        ([[1.5, 2.0]], np.float64, (1, 2)),
        ((True, False), np.bool_, (2,)),
        ([[1 + 1j]], np.complex128, (1, 1)),
    ],
)
def test_lists_go_through_numpy(value, dtype, shape):
    for make in (voq.asarray, voq.compact):
        a = make(value)
        assert a.shape == shape and a.dtype == dtype
        np.testing.assert_array_equal(a.numpy(), np.asarray(value))


def test_list_of_strings_is_refused():
    with pytest.raises(ValueError, match=re.escape("Unsupported dtype: dtype('<U1')")):
        voq.compact(["a", "b"])


def test_nine_dimensions_are_refused():
    with pytest.raises(
        ValueError, match="^Number of dimensions 9 exceeds the maximum supported 8$"
    ):
        voq.asarray(np.zeros((1,) * 9))


@pytest.mark.parametrize("dtype", [np.uint8, np.int32, np.float32, np.float64, np.complex128])
@pytest.mark.parametrize(
    "shape", [(0,), (1,), (1000,), (37, 53), (5, 0, 3), (3, 4, 5, 6), (2,) * 8]
)
def test_compact_round_trip(dtype, shape):
    rng = np.random.default_rng(7)
    data = (rng.standard_normal(shape) * 100).astype(dtype)
    c = voq.compact(data)
    assert (
        repr(c)
        == f"Array(shape=({' '.join(f'{e},' for e in shape)}), dtype={display(dtype)}, storage=Compact)"
    )
    data_copy = data.copy()
    data[...] = 0  # the compact array owns its data
    np.testing.assert_array_equal(c.numpy(), data_copy)
    again = c.compact(params={"compression_level": 9, "filters": ["bit-shuffle"]})
    assert again is not c
    np.testing.assert_array_equal(again.numpy(), data_copy)


def test_compact_of_a_lazy_source_keeps_its_values():
    data = np.linspace(0, 1, 5000).reshape(50, 100)
    a = voq.asarray(data)
    c = voq.compact(a, params={"block_shape": [7, 9], "read_size": 4096})
    np.testing.assert_array_equal(c.numpy(), data)
    np.testing.assert_array_equal(c.numpy((slice(10, 20), slice(33, 71))), data[10:20, 33:71])
