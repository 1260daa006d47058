"""NumPy dtypes in and out: scalar kinds, sub-arrays, structs in both layouts,
unsupported dtypes and byte order."""

import re

import numpy as np
import pytest

import voq

from support import SCALAR_DTYPES, STRUCT16


def sample(dtype, shape=(3, 4)):
    values = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape) % 7
    if np.dtype(dtype).kind == "c":
        return (values + 1j * (values - 2)).astype(dtype)
    return values.astype(dtype)


@pytest.mark.parametrize("dtype", SCALAR_DTYPES)
@pytest.mark.parametrize("make", [voq.asarray, voq.compact])
def test_scalar_dtypes_round_trip(dtype, make):
    data = sample(dtype)
    a = make(data)
    assert a.dtype == np.dtype(dtype)
    assert a.dtype is a.dtype  # cached: the same object every time
    out = a.numpy()
    assert out.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(out, data)


# (dtype, whether voq marks it aligned): a layout that passes both the packed
# and the aligned test (1-byte fields only) counts as aligned.
STRUCTS = {
    "packed": (
        np.dtype(
            {"names": ["a", "b"], "formats": ["<i4", "<f8"], "offsets": [0, 4], "itemsize": 12}
        ),
        False,
    ),
    "aligned": (STRUCT16, True),
    "bytes": (np.dtype([("x", "u1"), ("y", "i1")]), True),
    "padded": (
        np.dtype(
            {"names": ["a", "b"], "formats": ["<i4", "i1"], "offsets": [0, 4], "itemsize": 8},
            align=True,
        ),
        True,
    ),
    "sub-array field": (np.dtype([("v", "<i4", (2,)), ("w", "<f4")], align=True), True),
    "nested": (np.dtype([("p", [("x", "<f4"), ("y", "<f4")]), ("n", "<u2")], align=True), True),
    "packed nested": (np.dtype([("p", [("x", "<f4"), ("y", "u1")]), ("n", "<u2")]), False),
}


@pytest.mark.parametrize("name", list(STRUCTS))
@pytest.mark.parametrize("make", [voq.asarray, voq.compact])
def test_struct_dtypes_round_trip(name, make):
    dtype, aligned = STRUCTS[name]
    data = np.zeros(5, dtype=dtype)
    raw = data.view(np.uint8).reshape(-1)
    raw[:] = np.arange(raw.size) % 251
    a = make(data)
    for got in (a.dtype, a.numpy().dtype):
        assert got == dtype
        assert (got.itemsize, got.alignment, got.isalignedstruct) == (
            dtype.itemsize,
            dtype.alignment,
            aligned,
        )
    assert a.numpy().tobytes() == data.tobytes()
    assert voq.asarray(data[2]).numpy().tobytes() == data[2:3].tobytes()


def test_sub_array_dtype_becomes_part_of_the_element():
    a = voq.asarray(np.zeros(4, dtype=np.dtype((np.int32, (2, 3)))))
    # NumPy moves a sub-array dtype into the array's shape; voq does too on
    # the way in, since NumPy hands over the expanded array.
    assert a.shape == (4, 2, 3) and a.dtype == np.int32


@pytest.mark.parametrize(
    "dtype, message",
    [
        ("U1", "Unsupported dtype: dtype('<U1')"),
        ("O", "Unsupported dtype: dtype('O')"),
        ("S3", "Unsupported dtype: dtype('S3')"),
        ("V4", "Unsupported dtype: dtype('V4')"),
        ("M8[s]", "Unsupported dtype: dtype('<M8[s]')"),
        (
            "f16" if np.dtype(np.longdouble).itemsize == 16 else "f8",
            "Unsupported float itemsize: 16",
        ),
        (
            "c32" if np.dtype(np.clongdouble).itemsize == 32 else "c16",
            "Unsupported complex itemsize: 32",
        ),
        (
            [("a", "u1"), ("b", ("u1", (300, 300)))],
            "Unsupported dtype: itemsize 90001 exceeds the maximum supported 65535",
        ),
        (
            {"names": ["a"], "formats": ["u1"], "offsets": [70000], "itemsize": 70001},
            "Unsupported dtype: itemsize 70001 exceeds the maximum supported 65535",
        ),
        (
            {"names": ["a"], "formats": ["u1"], "offsets": [4], "itemsize": 5},
            "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout",
        ),
        (
            {"names": ["a", "b"], "formats": ["<i4", "<i4"], "offsets": [0, 2], "itemsize": 6},
            "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout",
        ),
        (
            {"names": ["a", "b"], "formats": ["<i4", "<i4"], "offsets": [4, 0], "itemsize": 8},
            "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout",
        ),
        ([("a", "<i4", (1, 1, 1, 1, 1))], "Unsupported dtype: too many dimensions: 5"),
    ],
)
def test_unsupported_dtypes(dtype, message):
    if dtype in ("f8", "c16"):
        pytest.skip("no extended precision type on this platform")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        voq.asarray(np.zeros(2, dtype=dtype))


@pytest.mark.parametrize(
    "dtype, message",
    [
        (("<i4", (1, 1, 1, 1, 1)), "Unsupported dtype: too many dimensions: 5"),
        (
            ("u1", (300, 300)),
            "Unsupported dtype: itemsize 90000 exceeds the maximum supported 65535",
        ),
        # The extent is checked before the itemsize.
        (
            ("u1", (70000,)),
            "Unsupported dtype: sub-array dimension 70000 exceeds the maximum supported 65535",
        ),
        (("f4", (0,)), "Unsupported dtype shape: Dtype shape has zero elements"),
    ],
)
def test_unsupported_sub_array_dtype_arguments(dtype, message):
    # NumPy moves a sub-array dtype of an array into its shape, so these are
    # reached through the dtype argument.
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        voq.asarray(np.zeros(2, dtype=np.uint8), dtype=dtype)


def test_dtype_is_checked_before_the_dimension_count():
    with pytest.raises(ValueError, match="^Unsupported dtype: dtype\\('<U1'\\)$"):
        voq.asarray(np.zeros((1,) * 9, dtype="U1"))
    with pytest.raises(
        ValueError, match="^Number of dimensions 9 exceeds the maximum supported 8$"
    ):
        voq.asarray(np.zeros((1,) * 9))


@pytest.mark.parametrize("dtype", [">i4", ">f8", ">c16", [("a", ">i4"), ("b", "<u2")]])
@pytest.mark.parametrize("shape", [(5,), ()])
def test_non_native_byte_order_is_converted(dtype, shape):
    # NumPy would keep the byte order; voq converts such input to native
    # order (a copy), so values are never misread and results are native.
    full = np.zeros(5, dtype=dtype)
    raw = full.view(np.uint8).reshape(-1)
    raw[:] = np.arange(raw.size) + 1
    data = full if shape else full[2:3].reshape(())
    a = voq.asarray(data)
    assert a.dtype.isnative
    out = a.numpy()
    assert out.dtype.isnative and out.dtype == data.dtype.newbyteorder("=")
    assert out.tobytes() == data.astype(out.dtype).tobytes()


def test_dtype_argument_in_non_native_order_gives_native_results():
    a = voq.asarray(np.arange(3, dtype=np.int32), dtype=">i4")
    assert a.dtype == np.dtype("<i4") and a.numpy().dtype.isnative


@pytest.mark.parametrize("dtype", ["int32", np.int32, np.dtype("<i4"), "i4"])
def test_dtype_like_arguments(dtype):
    a = voq.asarray(np.arange(4, dtype=np.int32), dtype=dtype)
    assert a.dtype == np.int32


def test_dtype_none_means_no_cast_and_other_casts_are_refused_for_now():
    data = np.arange(4, dtype=np.int32)
    a = voq.asarray(data, dtype=None)
    assert a.dtype == np.int32
    with pytest.raises(TypeError):
        voq.asarray(data, dtype=object())
