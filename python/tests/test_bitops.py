"""Bitwise, logical, shift and rotate operations, maximum and minimum: their
dtype rules, values, bool handling and operators."""

import numpy as np
import pytest

import voq
from support import check_random_chains, random_index, random_other_shape, random_source

u1, u2, u4, u8 = (np.dtype(c) for c in ("u1", "u2", "u4", "u8"))
i1, i2, i4, i8 = (np.dtype(c) for c in ("i1", "i2", "i4", "i8"))
f2, f4, f8, b1 = (np.dtype(c) for c in ("f2", "f4", "f8", "?"))


def arr(dtype, values=(1, 2, 3)):
    return np.array(values, dtype)


PROMOTIONS = [
    (voq.bitwise_and, arr(i1), arr(u1), i2),
    (voq.bitwise_or, arr(i1), arr(u2), i4),
    (voq.bitwise_xor, arr(u1), arr(u4), u4),
    (voq.bitwise_and, arr(i4), arr(u1), i4),
    (voq.bitwise_and, arr(b1), arr(u1), u1),
    (voq.bitwise_or, arr(b1), arr(b1), b1),
    (voq.bitwise_and, arr(u1), 3, i2),
    (voq.logical_and, arr(i4), arr(i4), b1),
    (voq.logical_or, arr("c8"), arr(b1), b1),
    (voq.logical_xor, arr(f8), 2.5, b1),
    (voq.bitwise_left_shift, arr(u1), arr(u1), u1),
    (voq.bitwise_right_shift, arr(i2), arr(u1), i2),
    (voq.bitwise_left_shift, 1, arr(u1), i2),
    (voq.bitwise_left_shift, arr(b1), arr(b1), u1),
    (voq.bitwise_rotate_left, arr(u1), arr(u4), u1),
    (voq.bitwise_rotate_right, arr(i2), np.uint32(3), i2),
    (voq.bitwise_rotate_left, arr(i8), arr(u1), i8),
    (voq.maximum, arr(b1), arr(b1), b1),
    (voq.minimum, arr(b1), arr(i1), i1),
    (voq.maximum, arr(u1), arr(i1), i2),
    (voq.minimum, arr(f2), arr(i1), f2),
    (voq.maximum, arr(u8), arr(i8), f8),
]


@pytest.mark.parametrize("function, a, b, dtype", PROMOTIONS)
def test_result_dtype_follows_the_tables(function, a, b, dtype):
    assert function(a, b).dtype == dtype


@pytest.mark.parametrize(
    "function, a, b, names",
    [
        (voq.bitwise_and, arr(i8), arr(u8), "i64, u64"),
        (voq.bitwise_or, arr(f4), arr(i1), "f32, i8"),
        (voq.bitwise_xor, arr("c8"), arr(b1), "Complex<f32>, bool"),
        (voq.bitwise_rotate_left, arr(u1), 3, "u8, int"),
        (voq.bitwise_rotate_right, arr(u1), arr(i1), "u8, i8"),
        (voq.maximum, arr("c8"), arr("c8"), "Complex<f32>, Complex<f32>"),
        (voq.minimum, arr(f2), 1j, "f16, Complex"),
    ],
)
def test_unsupported_dtypes_name_the_operands(function, a, b, names):
    with pytest.raises(RuntimeError) as info:
        function(a, b)
    op = function.__name__
    assert str(info.value) == f"Op {op} does not support operands with dtypes [{names}]"


def test_functions_and_operators_build_the_same_nodes():
    a = voq.asarray(np.array([12, 10, 15, -128], np.int16))
    b = np.array([10, 5, 0, 3], np.int16)
    pairs = [
        (voq.bitwise_and(a, b), a & b, a.numpy() & b, "And"),
        (voq.bitwise_or(a, b), a | b, a.numpy() | b, "Or"),
        (voq.bitwise_xor(a, b), a ^ b, a.numpy() ^ b, "Xor"),
        (voq.bitwise_left_shift(a, b), a << b, a.numpy() << b, "BitwiseShiftLeft"),
        (voq.bitwise_right_shift(a, b), a >> b, a.numpy() >> b, "BitwiseShiftRight"),
    ]
    for function, operator, want, name in pairs:
        assert repr(function) == repr(operator) == \
            f"Array(shape=(4,), dtype=i16, storage={name}<Plain, Plain>)"
        for result in (function, operator):
            np.testing.assert_array_equal(result.numpy(), want)
    # Reflected forms keep the expression's order.
    assert (1 << voq.asarray(np.array([1, 2, 3], np.uint8))).numpy().tolist() == [2, 4, 8]
    assert (64 >> voq.asarray(np.array([1, 2, 3], np.int8))).numpy().tolist() == [32, 16, 8]
    assert repr(6 & a) == "Array(shape=(4,), dtype=i16, storage=And<Scalar, Plain>)"
    rotation = voq.bitwise_rotate_left(np.array([1], np.int16), np.array([1], np.uint32))
    assert repr(rotation) == "Array(shape=(1,), dtype=i16, storage=BitwiseRotateLeft<Plain, Plain>)"
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a & "x"
    assert repr(voq.maximum(a, b)) == "Array(shape=(4,), dtype=i16, storage=Maximum<Plain, Plain>)"


def value(function, a, b, dtype, amount_dtype=None):
    left = voq.asarray(np.array([a], dtype))
    return function(left, np.array([b], amount_dtype or dtype)).numpy()[0]


# Amounts count modulo the width, on their bits: W leaves the value, -1
# counts W - 1 (NumPy gives 0 or -1 for amounts of W or more).
SHIFTS = [
    (voq.bitwise_left_shift, 1, 7, u1, None, 128),
    (voq.bitwise_left_shift, 1, 8, u1, None, 1),
    (voq.bitwise_left_shift, 1, 9, u1, None, 2),
    (voq.bitwise_left_shift, 1, -1, i1, None, -128),
    (voq.bitwise_left_shift, 64, 1, i1, None, -128),
    (voq.bitwise_left_shift, 1, 32, i4, None, 1),
    (voq.bitwise_left_shift, 1, 63, i8, None, -(2**63)),
    (voq.bitwise_left_shift, 1, 64, i8, None, 1),
    (voq.bitwise_right_shift, 255, 8, u1, None, 255),
    (voq.bitwise_right_shift, 16, -8, i1, None, 16),
    (voq.bitwise_right_shift, -32768, -1, i2, None, -1),
    (voq.bitwise_right_shift, -128, 1, i1, None, -64),
    (voq.bitwise_right_shift, -8, 65, i8, None, -4),
    (voq.bitwise_right_shift, 65535, 15, u2, None, 1),
    (voq.bitwise_right_shift, 2**63, 64, u8, None, 2**63),
    (voq.bitwise_rotate_left, 0b10000001, 1, u1, u4, 0b00000011),
    (voq.bitwise_rotate_right, 0b10000001, 1, u1, u4, 0b11000000),
    (voq.bitwise_rotate_left, 0x81, 8, u1, u4, 0x81),
    (voq.bitwise_rotate_left, 0x81, 9, u1, u4, 0x03),
    (voq.bitwise_rotate_left, 0x81, 2**32 - 1, u1, u4, 0xC0),
    (voq.bitwise_rotate_right, 0x1234, 4, u2, u4, 0x4123),
    (voq.bitwise_rotate_left, 0x1234, 4, u2, u4, 0x2341),
    (voq.bitwise_rotate_left, -(2**15) + 1, 65537, i2, u4, 3),
    (voq.bitwise_rotate_left, -128, 1, i1, u4, 1),
    (voq.bitwise_rotate_right, -1, 13, i4, u4, -1),
    (voq.bitwise_rotate_right, 1, 1, u8, u4, 2**63),
    (voq.bitwise_rotate_left, 1, 64, u8, u4, 1),
]


@pytest.mark.parametrize("function, a, b, dtype, amount_dtype, want", SHIFTS)
def test_shift_and_rotate_amounts_wrap_around_the_width(function, a, b, dtype, amount_dtype, want):
    if b < 0:
        b = np.array(b).astype(dtype)
    assert value(function, a, b, dtype, amount_dtype) == want


def bits(values, dtype):
    return np.asarray(values, dtype).view({2: u2, 4: u4, 8: u8}[np.dtype(dtype).itemsize]).tolist()


def test_maximum_and_minimum_give_the_canonical_nan():
    nan_bits = {f2: 0x7E00, f4: 0x7FC00000, f8: 0x7FF8000000000000}
    for dtype, canonical in nan_bits.items():
        uint = {2: u2, 4: u4, 8: u8}[dtype.itemsize]
        # A negative NaN with a payload, a signalling NaN and plain NaNs.
        odd = np.array([canonical | 1 | (1 << (8 * dtype.itemsize - 1)),
                        (canonical & ~(canonical & -canonical)) | 1], uint).view(dtype)
        a = np.array([np.nan, 1.0, -np.inf, odd[0], odd[1], np.nan], dtype)
        b = np.array([2.0, np.nan, np.nan, 5.0, np.inf, odd[0]], dtype)
        for function in (voq.maximum, voq.minimum):
            assert bits(function(a, b).numpy(), dtype) == [canonical] * 6, (dtype, function)
    x = np.array([np.inf, -np.inf, 1.0, -0.5], f8)
    y = np.array([1.0, 1.0, 2.0, -0.25], f8)
    assert voq.maximum(x, y).numpy().tolist() == [np.inf, 1.0, 2.0, -0.25]
    assert voq.minimum(x, y).numpy().tolist() == [1.0, -np.inf, 1.0, -0.5]


def test_f16_ties_keep_the_left_operand():
    # Patterns: -0, +0, -inf, -1, -2, +inf, 1.0, smallest subnormal.
    a = np.array([0x8000, 0x0000, 0xFC00, 0xBC00, 0x7C00, 0x0001], u2)
    b = np.array([0x0000, 0x8000, 0x8000, 0xC000, 0x3C00, 0x0000], u2)
    maximum = voq.maximum(a.view(f2), b.view(f2)).numpy().view(u2)
    minimum = voq.minimum(a.view(f2), b.view(f2)).numpy().view(u2)
    assert maximum.tolist() == [0x8000, 0x0000, 0x8000, 0xBC00, 0x7C00, 0x0001]
    assert minimum.tolist() == [0x8000, 0x0000, 0xFC00, 0xC000, 0x3C00, 0x0000]


def test_integer_extrema_compare_at_their_signedness():
    assert value(voq.maximum, -128, 127, i1) == 127
    assert value(voq.minimum, -128, 127, i1) == -128
    assert value(voq.maximum, 0x80, 0x7F, u1) == 0x80
    assert value(voq.minimum, -(2**63), 0, i8) == -(2**63)
    assert value(voq.maximum, 2**63, 1, u8) == 2**63


# Bool bytes other than 0 and 1 (a NumPy bool view of other bytes) count as
# true, and every bool result byte is 0 or 1: contiguous and strided reads.
def test_bool_bytes_other_than_one_are_true():
    raw_a = np.array([0, 1, 2, 255, 0, 0x80, 3, 0] * 5, u1)
    raw_b = np.array([0, 0, 0, 4, 7, 0x80, 0, 1] * 5, u1)
    truth_a, truth_b = raw_a != 0, raw_b != 0
    for step in (1, 2):
        a, b = raw_a.view(b1)[::step], raw_b.view(b1)[::step]
        ta, tb = truth_a[::step], truth_b[::step]
        cases = [
            (voq.logical_and(a, b), ta & tb),
            (voq.logical_or(a, b), ta | tb),
            (voq.logical_xor(a, b), ta ^ tb),
            (voq.bitwise_and(a, b), ta & tb),
            (voq.bitwise_or(a, b), ta | tb),
            (voq.bitwise_xor(a, b), ta ^ tb),
            (voq.maximum(a, b), ta | tb),
            (voq.minimum(a, b), ta & tb),
            (voq.asarray(a) & True, ta),
        ]
        for built, want in cases:
            got = built.numpy()
            assert got.dtype == b1, repr(built)
            assert got.view(u1).tolist() == want.view(u1).tolist(), (step, repr(built))


def test_logical_operations_convert_any_operand_to_bool():
    assert voq.logical_and(arr(i4, [0, 1, 0, 5]), arr(i4, [1, 1, 0, 0])).numpy().tolist() == \
        [False, True, False, False]
    assert voq.logical_or(arr(f4, [0.0, -0.0, 2.5, np.nan]), arr(f4, [0, 0, 0, 0])).numpy().tolist() \
        == [False, False, True, True]
    assert voq.logical_xor(arr("c8", [0, 1j, 2]), arr(b1, [1, 1, 1])).numpy().tolist() == \
        [True, False, False]
    # bitwise_and of bool and u8 works on the bits; logical_and on truth.
    assert voq.bitwise_and(arr(b1, [1, 1]), arr(u1, [2, 3])).numpy().tolist() == [0, 1]
    assert voq.logical_and(arr(b1, [1, 1]), arr(u1, [2, 3])).numpy().tolist() == [True, True]


def test_out_overlapping_a_plain_operand_gets_fresh_values():
    x = np.arange(1, 7, dtype=np.int32)
    a = voq.asarray(x)
    want = np.maximum(x, x[::-1]) ^ x[0]
    (voq.maximum(a, voq.flip(a)) ^ a[0:1]).numpy(out=x)
    np.testing.assert_array_equal(x, want)


# The random chains against NumPy: integer bitwise operations, shifts by
# amounts below the width (NumPy differs beyond it), and maximum/minimum of
# integers and floats away from NaN and signed zeros.
INT_DTYPES = [i1, i2, i4, i8, u1, u2, u4, u8]
FLOAT_DTYPES = [f2, f4, f8]


def random_bitop(rng, array, expected):
    dtype = expected.dtype
    if dtype.kind == "f":
        ops = ["max", "min"]
    else:
        ops = ["&", "|", "^", "<<", ">>", "max", "min", "rotl"]
    op = ops[int(rng.integers(0, len(ops)))]
    shape = random_other_shape(rng, expected.shape)
    width = 8 * dtype.itemsize
    if op in ("<<", ">>", "rotl"):
        amount_dtype = u4 if op == "rotl" else dtype
        want_other = rng.integers(0, width, size=shape).astype(amount_dtype)
        other = voq.asarray(want_other)
    else:
        other, want_other = random_source(rng, shape, dtype)
        if dtype.kind in "iu" and rng.integers(0, 2):  # values with high bits set
            want_other = (np.asarray(want_other).astype(np.int64) * 0x01010101 - 7).astype(dtype)
            other = voq.asarray(want_other)
        if dtype.kind == "f" and rng.integers(0, 2):
            want_other = np.asarray(want_other) - dtype.type(50.5)  # no zeros, no -0
            other = voq.asarray(want_other)
    want_other = np.asarray(want_other)
    if op == "rotl":
        unsigned = np.dtype(f"u{dtype.itemsize}")
        v = expected.astype(unsigned)
        k = want_other.astype(unsigned)
        rotated = (v << k) | (v >> ((width - k) % width))
        result = np.where(k == 0, v, rotated).astype(unsigned).view(dtype)
        return voq.bitwise_rotate_left(array, other), result
    functions = {
        "&": (voq.bitwise_and, np.bitwise_and), "|": (voq.bitwise_or, np.bitwise_or),
        "^": (voq.bitwise_xor, np.bitwise_xor), "<<": (voq.bitwise_left_shift, np.left_shift),
        ">>": (voq.bitwise_right_shift, np.right_shift), "max": (voq.maximum, np.maximum),
        "min": (voq.minimum, np.minimum),
    }
    built_function, numpy_function = functions[op]
    left, right, want_left, want_right = array, other, expected, want_other
    if op not in ("<<", ">>") and rng.integers(0, 2):
        left, right, want_left, want_right = right, left, want_right, want_left
    result = numpy_function(want_left, want_right)
    return built_function(left, right), np.asarray(result, dtype)


def test_random_expressions_match_numpy():
    rng = np.random.default_rng(29)
    dtypes = INT_DTYPES + FLOAT_DTYPES

    def make_source(rng, case):
        ndim = int(rng.integers(0, 4))
        shape = tuple(int(rng.integers(1, 9)) for _ in range(ndim))
        return random_source(rng, shape, dtypes[case % len(dtypes)])

    check_random_chains(rng, 160, make_source, random_bitop, random_index, steps=(1, 5))


def test_long_runs_match_numpy():
    # Runs longer than a kernel piece, strided and broadcast.
    rng = np.random.default_rng(5)
    for dtype in INT_DTYPES:
        info = np.iinfo(dtype)
        a = rng.integers(info.min, info.max, size=(3, 9000), dtype=dtype, endpoint=True)
        b = rng.integers(info.min, info.max, size=(3, 18000), dtype=dtype, endpoint=True)[:, ::2]
        k = rng.integers(0, 8 * dtype.itemsize, size=(1, 9000)).astype(dtype)
        np.testing.assert_array_equal((voq.asarray(a) & b).numpy(), a & b)
        np.testing.assert_array_equal((voq.asarray(a.T) ^ b.T).numpy(), a.T ^ b.T)
        np.testing.assert_array_equal((voq.asarray(a) >> k).numpy(), a >> k)
        np.testing.assert_array_equal(voq.minimum(a, b).numpy(), np.minimum(a, b))
    for dtype in FLOAT_DTYPES:
        a = rng.normal(0, 100, size=(3, 9000)).astype(dtype)
        b = rng.normal(0, 100, size=(3, 9000)).astype(dtype)
        np.testing.assert_array_equal(voq.maximum(a[:, ::2], b[:, 1::2]).numpy(),
                                      np.maximum(a[:, ::2], b[:, 1::2]))
        np.testing.assert_array_equal(voq.minimum(a.T, b[:, 0]).numpy(), np.minimum(a.T, b[:, 0]))
