"""Lazy casts and struct fields: `cast`, `Array.cast`, `asarray`/`compact`
with `dtype`, and `dtype_sub_field`, checked against NumPy where the rules
agree and against the library's own rules where they differ."""

import re

import numpy as np
import pytest

import voq
from support import SCALAR_DTYPES, random_source

COMPLEX = {np.dtype("c8"), np.dtype("c16")}


def refused(source, target):
    return source in COMPLEX and target not in COMPLEX and target != np.dtype("?")


def display(dtype):
    return {"c8": "Complex<f32>", "c16": "Complex<f64>", "?": "bool"}.get(
        dtype.str[1:], dtype.str[1].replace("b", "i") + str(8 * dtype.itemsize)
    )


def agreeing_values(rng, shape, source, target):
    """Values whose conversion NumPy and voq agree on: small integers (and
    for float sources some fractions, negatives and a NaN where the target is
    floating, complex or bool)."""
    values = rng.integers(0, 100, size=shape)
    if source.kind in "fc" and target.kind not in "iu":
        values = values / 4 - 10
    data = values.astype(source)
    if source.kind in "fc" and target.kind in "fc?" and data.size:
        data.flat[0] = np.nan
    return data


@pytest.mark.parametrize("source", SCALAR_DTYPES, ids=str)
@pytest.mark.parametrize("target", SCALAR_DTYPES, ids=str)
def test_every_pair_casts_like_numpy_or_is_refused(source, target):
    rng = np.random.default_rng(abs(hash((source.str, target.str))) % 2**32)
    array = voq.asarray(agreeing_values(rng, (3, 5), source, target))
    if refused(source, target):
        message = f"Unsupported cast from {display(source)} to {display(target)}"
        with pytest.raises(TypeError, match=re.escape(message)):
            voq.cast(array, target)
        return
    cast = array.cast(target)
    expected = array.numpy().astype(target)
    assert cast.dtype == target
    np.testing.assert_array_equal(cast.numpy(), expected)
    np.testing.assert_array_equal(cast[1:, 2:4], expected[1:, 2:4])
    assert ("Cast<" in repr(cast)) == (source != target)


def test_casts_of_every_kind_of_source():
    rng = np.random.default_rng(5)
    for case in range(60):
        source = SCALAR_DTYPES[case % len(SCALAR_DTYPES)]
        target = SCALAR_DTYPES[(case * 5) % len(SCALAR_DTYPES)]
        if refused(source, target):
            continue
        shape = tuple(int(e) for e in rng.integers(0, 5, size=int(rng.integers(0, 4))))
        array, data = random_source(rng, shape, source, scalars=True)
        view = voq.flip(array, 0) if data.ndim else array
        expected = np.flip(data, 0) if data.ndim else data
        np.testing.assert_array_equal(voq.cast(view, target).numpy(), expected.astype(target))
        out = np.empty(expected.shape, target)
        voq.cast(view, target).numpy(out=out)
        np.testing.assert_array_equal(out, expected.astype(target))


# Where voq's rules differ from NumPy's: floats saturate into integers and NaN
# gives 0; f64 rounds to f16 through f32; integers keep their low bits.
@pytest.mark.parametrize(
    "value, source, target, expected",
    [
        (2.0**32 + 5, "f8", "i1", 127),
        (2.0**32 + 5, "f8", "u1", 255),
        (2.0**32 + 5, "f8", "i2", 32767),
        (2.0**32 + 5, "f8", "u2", 65535),
        (300.7, "f8", "i1", 127),
        (-300.7, "f8", "u4", 0),
        (np.nan, "f4", "i8", 0),
        (np.inf, "f8", "u8", 2**64 - 1),
        (-np.inf, "f8", "i8", -(2**63)),
        (2**60 + 2**36 + 1, "i8", "f4", np.float32(2**60 + 2**37)),
        (1 + 2**-11 + 2**-40, "f8", "f2", np.float16(1)),
        (2049, "i4", "f2", np.float16(2048)),
        (65520.0, "f4", "f2", np.float16(np.inf)),
        (65520.0 - 2**-8, "f4", "f2", np.float16(65504)),
        (-129, "i4", "i1", 127),
        (0.5, "f8", "?", True),
        (np.nan, "f8", "?", True),
    ],
)
def test_boundary_values(value, source, target, expected):
    array = voq.asarray(np.array([value], dtype=source))
    got = voq.cast(array, target).numpy()
    np.testing.assert_array_equal(got, np.array([expected], dtype=target))


def test_bool_targets_hold_zero_or_one_and_any_nonzero_bool_byte_is_true():
    raw = np.array([0, 1, 2, 255], dtype="u1").view("?")
    as_int = voq.cast(raw, "i4").numpy()
    np.testing.assert_array_equal(as_int, [0, 1, 1, 1])
    back = voq.cast(np.array([0.0, -0.0, 3.0]), "?").numpy().view("u1")
    np.testing.assert_array_equal(back, [0, 0, 1])


def test_f16_nans_are_quieted():
    signalling = np.array([0x7C01, 0xFC01], dtype="u2").view("f2")
    bits = voq.cast(signalling, "f4").numpy().view("u4")
    assert all(b & 0x00400000 for b in bits)


def test_same_dtype_builds_no_node_and_struct_dtypes_cast_only_to_themselves():
    data = np.ones(3, dtype=[("a", "<i4"), ("b", "<f4")])
    array = voq.asarray(data)
    same = voq.cast(array, data.dtype)
    assert same is not array and "Cast" not in repr(same)
    with pytest.raises(TypeError, match=r"Unsupported cast from Dtype \{ fields: .* to f32"):
        voq.cast(array, "f4")
    with pytest.raises(TypeError, match=r"Unsupported cast from f32 to Dtype \{ scalar: F32"):
        voq.cast(np.ones(2, "f4"), np.dtype(("f4", (2,))))


def test_cast_argument_errors():
    with pytest.raises(TypeError, match="dtype must be a dtype-like object, not None"):
        voq.cast(np.ones(2), None)
    with pytest.raises(TypeError, match="data type 'nope' not understood"):
        voq.cast(np.ones(2), "nope")
    with pytest.raises(ValueError, match="Unsupported dtype"):  # the array comes first
        voq.cast(np.array([object()]), None)
    assert voq.asarray(np.ones(2), dtype=None).dtype == np.dtype("f8")


def test_non_native_targets_give_native_results():
    data = np.arange(6, dtype="<f8")
    for make in (lambda: voq.cast(data, ">f4"), lambda: voq.asarray(data, dtype=">f4"),
                 lambda: voq.compact(data, dtype=">i2")):
        result = make()
        assert result.dtype.isnative
        np.testing.assert_array_equal(result.numpy(), data)


def test_compact_with_dtype_compacts_the_converted_values():
    array = voq.compact(np.array([1.7, -2.2, 300.0]), dtype="i1")
    assert "Compact" in repr(array) and "Cast" not in repr(array)
    np.testing.assert_array_equal(array.numpy(), [1, -2, 127])


def test_a_read_into_memory_the_cast_reads_gives_fresh_values():
    # The output overlaps the f8 input the cast reads from.
    data = np.arange(1, 17, dtype="f8")
    expected = data.astype("f4")
    cast = voq.asarray(data).cast("f4")
    cast.numpy(out=data.view("f4")[:16])
    np.testing.assert_array_equal(data.view("f4")[:16], expected)


PACKED = np.dtype([("tag", "u1"), ("value", "<f8"), ("pair", "<i2", (2,))])
ALIGNED = np.dtype([("tag", "u1"), ("value", "<f8")], align=True)
NESTED = np.dtype([("inner", ALIGNED), ("z", "<i4")])


@pytest.mark.parametrize(
    "dtype, path",
    [(PACKED, ["value"]), (PACKED, ["pair"]), (PACKED, ["tag"]), (ALIGNED, ["value"]),
     (NESTED, ["inner", "value"]), (NESTED, ["z"])],
)
def test_sub_fields_read_like_numpy(dtype, path):
    rng = np.random.default_rng(1)
    data = np.zeros((4, 3), dtype)
    raw = data.view("u1")
    raw[...] = rng.integers(0, 255, size=raw.shape)
    expected = data
    array = voq.compact(data, params={"block_shape": [2, 2]})
    for name in path:
        expected = expected[name]
        array = voq.dtype_sub_field(array, name)
    assert "SubDtype" in repr(array)
    np.testing.assert_array_equal(array.numpy(), expected)
    np.testing.assert_array_equal(array[1:3, 1:], expected[1:3, 1:])


def test_sub_field_errors():
    data = np.zeros(2, PACKED)
    with pytest.raises(RuntimeError, match="does not have a field named 'nope'"):
        voq.dtype_sub_field(data, "nope")
    with pytest.raises(RuntimeError, match="dtype f32 does not have a field named 'x'"):
        voq.dtype_sub_field(np.ones(2, "f4"), "x")
    with pytest.raises(TypeError) as info:  # the name is checked before the array
        voq.dtype_sub_field(5, 7)
    assert info.value.__notes__ == ["while processing 'sub_field'"]
