"""Comparisons (functions and operators), isclose and where: their dtype
rules, the special float values, the errors, and values against NumPy."""

import operator

import numpy as np
import pytest

import voq
from support import STRUCT12, assert_same, random_data, random_source

u1, u8 = np.dtype("u1"), np.dtype("u8")
i1, i2, i4, i8 = (np.dtype(c) for c in ("i1", "i2", "i4", "i8"))
f2, f4, f8, c8, c16 = (np.dtype(c) for c in ("f2", "f4", "f8", "c8", "c16"))

COMPARISONS = [
    (voq.less, np.less),
    (voq.less_equal, np.less_equal),
    (voq.greater, np.greater),
    (voq.greater_equal, np.greater_equal),
    (voq.equal, np.equal),
    (voq.not_equal, np.not_equal),
]
ORDERED_DTYPES = [np.dtype(c) for c in "? i1 i2 i4 i8 u1 u2 u4 u8 f2 f4 f8".split()]


def read(array):
    assert isinstance(array, voq.Array) and array.dtype == np.bool_
    return array.numpy()


# (function, a, b, expected): the values show the dtype the tables chose.
PROMOTIONS = [
    # i8 with u8 compares in i16: -1 stays below 200.
    (voq.less, np.array([-1, 5], i1), np.array([200, 5], u1), [True, False]),
    # u64 with i64 compares exactly, not in the f64 of the table, where
    # 2**63 - 1 and 2**63 are one value.
    (voq.equal, np.array([2**63], u8), np.array([2**63 - 1], i8), [False]),
    (voq.less, np.array([2**63 - 1], i8), np.array([2**63], u8), [True]),
    # u8 with a Python int: no unsigned entry takes a signed scalar, i8 can't
    # hold u8, so i16.
    (voq.less, np.array([200], u1), 255, [True]),
    # f16 with i16 in f32: 2049 is not an f16 value.
    (voq.equal, np.array([2048], f2), np.array([2049], i2), [False]),
    (voq.less, np.array([1.5], f2), 2, [True]),
    # Two Python scalars: 0-d, f64 for a float, i64 for two ints.
    (voq.less, 1, 2.5, True),
    (voq.greater, 2, 1, True),
    # complex equality with a real operand, in Complex<f64>.
    (voq.equal, np.array([1 + 0j, 1 + 1j], c8), np.array([1.0, 1.0], f8), [True, False]),
    (voq.not_equal, np.array([1 + 0j], c8), 1, [False]),
    # bool with bool compares as bool: True > False.
    (voq.greater, np.array([True, False]), np.array([False, False]), [True, False]),
    (voq.less_equal, np.array([True, False]), np.array([False, True]), [False, True]),
]


@pytest.mark.parametrize("function, a, b, expected", PROMOTIONS)
def test_promotion_by_the_tables(function, a, b, expected):
    np.testing.assert_array_equal(read(function(a, b)), np.array(expected))


def test_operators_build_the_comparisons_in_the_callers_order():
    a = voq.compact(np.array([1.0, np.nan, 3.0, -0.0]))
    b = np.array([2.0, 2.0, 3.0, 0.0])
    expected = {
        "<": [True, False, False, False],
        "<=": [True, False, True, True],
        ">": [False, False, False, False],
        ">=": [False, False, True, True],
        "==": [False, False, True, True],
        "!=": [True, True, False, False],
    }
    results = {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b, "==": a == b, "!=": a != b}
    for op, result in results.items():
        np.testing.assert_array_equal(read(result), expected[op], err_msg=op)
    # A number on the left reaches the slot mirrored: 3 < a is greater(a, 3).
    assert repr(3 < a) == repr(voq.greater(a, 3))
    np.testing.assert_array_equal(read(3 < a), [False, False, False, False])
    np.testing.assert_array_equal(read(2 == a), [False, False, False, False])
    # greater(a, b) stores (b, a) but describes (a, b).
    plain = np.array([2.0, 2.0, 3.0, 0.0])
    assert "Greater<Compact, Plain>" in repr(voq.greater(a, plain))
    assert "GreaterEqual<Compact, Plain>" in repr(voq.greater_equal(a, plain))
    assert "Less<Plain, Compact>" in repr(voq.less(plain, a))


@pytest.mark.parametrize(
    "a, b, message",
    [
        (
            np.ones(2, c8),
            np.ones(2, c8),
            "Op less does not support operands with dtypes "
            r"\[Complex<f32>, Complex<f32>\]",
        ),
        (1j, 2j, r"Op less does not support operands with dtypes \[Complex, Complex\]"),
        (np.zeros(2, STRUCT12), np.zeros(2, STRUCT12), "Op less does not support"),
        (np.ones((2, 3)), np.ones(2), "operands could not be broadcast together"),
    ],
)
def test_refusals(a, b, message):
    with pytest.raises(RuntimeError, match=message):
        voq.less(a, b)


def test_a_comparison_with_an_unconvertible_object_raises_its_error():
    x = voq.asarray(np.arange(3))
    for compare in (lambda: x == "abc", lambda: x != "abc", lambda: x < "abc"):
        with pytest.raises(ValueError, match="Unsupported dtype"):
            compare()
    with pytest.raises(RuntimeError, match="Op equal does not support"):
        x == np.zeros(3, STRUCT12)


def special_values(dtype):
    """Every special pair: NaNs of both signs and payloads, zeros of both
    signs, infinities, subnormals and ordinary values."""
    if dtype == f2:
        patterns = [
            0x0000,
            0x8000,
            0x0001,
            0x0002,
            0x8001,
            0x3C00,
            0x3C01,
            0xBC00,
            0xBC01,
            0x7BFF,
            0xFBFF,
            0x7C00,
            0xFC00,
            0x7C01,
            0x7E00,
            0xFE00,
            0xFFFF,
            0xC000,
        ]
        return np.array(patterns, np.uint16).view(f2)
    info = np.finfo(dtype)
    nan = np.array(np.nan, dtype)
    other_nan = nan.view(np.dtype(f"u{dtype.itemsize}")) ^ 1  # another payload
    values = [
        0.0,
        -0.0,
        1.0,
        -1.0,
        np.inf,
        -np.inf,
        info.max,
        -info.max,
        info.smallest_subnormal,
        2 * info.smallest_subnormal,
        np.nan,
        -np.nan,
    ]
    return np.concatenate([np.array(values, dtype), other_nan.view(dtype).reshape(1)])


@pytest.mark.parametrize("dtype", [f2, f4, f8])
@pytest.mark.parametrize("function, reference", COMPARISONS)
def test_special_float_values_follow_ieee(dtype, function, reference):
    values = special_values(dtype)
    a, b = values[:, None], values[None, :]
    with np.errstate(invalid="ignore"):
        expected = reference(a, b)
    np.testing.assert_array_equal(read(function(a, b)), expected)


def test_complex_equality_is_per_part():
    a = np.array(
        [1 + 2j, 1 + 2j, 1 + 2j, complex(0.0, -0.0), complex(np.nan, 0), complex(1, np.nan)]
    )
    b = np.array(
        [1 + 2j, 1 + 3j, 0 + 2j, complex(-0.0, 0.0), complex(np.nan, 0), complex(1, np.nan)]
    )
    for dtype in (c8, c16):
        np.testing.assert_array_equal(
            read(voq.equal(a.astype(dtype), b.astype(dtype))),
            [True, False, False, True, False, False],
        )
        np.testing.assert_array_equal(
            read(voq.not_equal(a.astype(dtype), b.astype(dtype))),
            [False, True, True, False, True, True],
        )


def test_bool_bytes_other_than_one_count_as_true():
    # NumPy bool arrays that view other bytes are wrapped without copying.
    a = np.array([0, 2, 1, 0x80, 0xFF, 0], np.uint8).view(np.bool_)
    b = np.array([1, 1, 0, 0, 3, 0], np.uint8).view(np.bool_)
    truth_a, truth_b = a.view(np.uint8) != 0, b.view(np.uint8) != 0
    for function, reference in COMPARISONS:
        got = read(function(a, b))
        np.testing.assert_array_equal(got, reference(truth_a, truth_b), err_msg=function.__name__)
        assert set(got.view(np.uint8).tolist()) <= {0, 1}


@pytest.mark.parametrize("dtype", ORDERED_DTYPES + [c8, c16])
def test_random_same_dtype_comparisons_match_numpy(dtype):
    rng = np.random.default_rng(15)
    for case in range(6):
        shape = tuple(int(e) for e in rng.integers(1, 6, size=int(rng.integers(0, 4))))
        a, a_data = random_source(rng, shape, dtype, scalars=True)
        # b broadcast along the first dimension now and then.
        b_shape = (1, *shape[1:]) if shape and case % 2 else shape
        b, b_data = random_source(rng, b_shape, dtype)
        for function, reference in COMPARISONS:
            if dtype.kind == "c" and function not in (voq.equal, voq.not_equal):
                continue
            note = f"{function.__name__} {dtype} case {case}"
            assert_same(read(function(a, b)), reference(a_data, b_data), note)


# Integers at the boundaries of the 64-bit ranges and of f64's exact ones.
BOUNDARY_INTEGERS = sorted(
    {s * (2**k + d) for k in (0, 7, 8, 15, 16, 31, 32, 53, 62, 63) for d in (-1, 0, 1)
     for s in (1, -1)} | {2**64 - 1, 2**64 - 2}
)
INTEGER_DTYPES = [np.dtype(c) for c in "? u1 i1 u2 i2 u4 i4 u8 i8".split()]


def integers_of(dtype):
    if dtype == np.bool_:
        return np.array([False, True])
    info = np.iinfo(dtype)
    return np.array([v for v in BOUNDARY_INTEGERS if info.min <= v <= info.max], dtype)


@pytest.mark.parametrize("left", INTEGER_DTYPES, ids=str)
def test_integer_arrays_of_any_pair_of_dtypes_compare_exactly(left):
    # Every pair of elements, against Python's comparison of the ints (NumPy
    # functions on object arrays call it).
    a = integers_of(left)[:, None]
    for right in INTEGER_DTYPES:
        b = integers_of(right)[None, :]
        objects = np.array(a.tolist(), object), np.array(b.tolist(), object)
        for function, reference in COMPARISONS:
            np.testing.assert_array_equal(read(function(a, b)), reference(*objects),
                                          err_msg=f"{function.__name__} {left} {right}")


# Python floats beside integers: a step of each float dtype off them
# (1.0000001, 100.01 and 3.0009765625 are one value with an integer in f32 or
# f16), halves, the ends of each range and past them, the zeros, the
# infinities and NaN.
def floats_beside(integers):
    values = {0.0, -0.0, np.inf, -np.inf, np.nan, 100.01, 2.0**64, -(2.0**63)}
    for v in map(float, integers):
        values |= {v + 0.5, v - 0.5, *(float(np.nextafter(v, to)) for to in (np.inf, -np.inf))}
        values |= {v * (1 + 2.0**-23), v * (1 + 2.0**-10), v * (1 - 2.0**-11)}
    return sorted(values, key=lambda v: (np.isnan(v), v))


OPERATORS = [operator.lt, operator.le, operator.gt, operator.ge, operator.eq, operator.ne]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=str)
def test_integer_and_bool_arrays_compare_exactly_with_python_floats(dtype):
    # Not in the f16 or f32 that the promotion gives a small integer dtype
    # with a Python float; 64-bit integers are exact too, where NumPy rounds
    # them to f64 (2**53 + 1 == 2.0**53 there). Python compares an int with a
    # float exactly; the functions and the operators, in either order.
    integers = integers_of(dtype)
    data = voq.compact(integers)
    objects = np.array(integers.tolist(), object)
    for value in floats_beside([0, 1, 3, 100, *integers.tolist()]):
        for (function, reference), python_operator in zip(COMPARISONS, OPERATORS):
            for scalar_first in (False, True):
                left, right = (value, data) if scalar_first else (data, value)
                with np.errstate(invalid="ignore"):
                    expected = reference(*((value, objects) if scalar_first else (objects, value)))
                note = f"{function.__name__} {dtype} {value!r} scalar_first={scalar_first}"
                np.testing.assert_array_equal(read(function(left, right)), expected, note)
                np.testing.assert_array_equal(read(python_operator(left, right)), expected, note)


@pytest.mark.parametrize(
    "function, a, b, expected",
    [
        # One Python float against an integer array, exactly, and against a
        # float array in the array's dtype, as NumPy does.
        (voq.equal, np.array([3], i1), 3.0009765625, [False]),
        (voq.equal, np.array([3.0], f2), 3.0009765625, [True]),
        (voq.equal, np.array([0.1, 0.2], f4), 0.1, [True, False]),
        (voq.greater, 2049.0, np.array([2048], i2), [True]),
        (voq.greater, 2049.0, np.array([2048.0], f2), [False]),
        # A Python int and a Python float compare exactly (NumPy: in f64).
        (voq.equal, 2**53 + 1, 2.0**53, False),
        (voq.greater, 2**53 + 1, 2.0**53, True),
        (voq.less, 2.0**63, 2**63 - 1, False),
        (voq.less_equal, -(2**63), -(2.0**63), True),
    ],
)
def test_python_floats_compare_exactly_with_integers_and_in_a_float_dtype(function, a, b, expected):
    np.testing.assert_array_equal(read(function(a, b)), expected)


# ---- isclose ----

# (a, b, rtol, atol, expected); NumPy's isclose is not symmetric, so the
# expected values are the specified ones.
ISCLOSE_CASES = [
    (np.array([1.0, 2.0, 3.0], f4), np.array([1.0, 2.01, 4.0], f4), 0.0, 0.02, [True, True, False]),
    (np.array([np.nan, 1.0], f4), np.array([np.nan, 1.0], f4), 0.0, 0.0, [False, True]),
    (np.array([np.nan]), np.array([np.nan]), 1e300, np.inf, [False]),
    (np.array([np.inf, -np.inf], f4), np.array([np.inf, np.inf], f4), 0.0, 0.0, [True, False]),
    (np.array([np.inf]), np.array([1e308]), 0.0, np.inf, [False]),
    (np.array([0.0]), np.array([-0.0]), -1.0, np.nan, [True]),
    (np.array([1.0]), np.array([1.05]), 0.1, np.nan, [True]),
    (np.array([1.0, 1.0]), np.array([1.0, np.nextafter(1.0, 2.0)]), np.nan, 0.0, [True, False]),
    (np.array([1.0, 1.0]), np.array([1.0, 1.5]), -1.0, -1.0, [True, False]),
    (np.array([1.7976931348623157e308]), np.array([-1.7976931348623157e308]), 0, np.inf, [True]),
    (np.array([1 + 2j], c8), np.array([1.01 + 2.1j], c8), 0.0, complex(0.02, 0.2), [True]),
    (np.array([1 + 2j], c8), np.array([1.01 + 2.1j], c8), 0.0, 0.02, [False]),
    (np.array([complex(np.inf, 1)]), np.array([complex(np.inf, 1)]), 0.0, 0.0, [True]),
    (np.array([complex(np.inf, 1)]), np.array([complex(np.inf, 2)]), 0.0, 0.0, [False]),
    (np.array([complex(np.inf, 1)]), np.array([complex(np.inf, 2)]), 0.0, 1.5j, [True]),
    (np.array([complex(1, np.nan)]), np.array([complex(1, np.nan)]), 1.0, 1.0, [False]),
    (np.array([100 + 0j, 100 + 0j]), np.array([100.5 + 0j, 100.5 + 0.4j]), 0.01, 0, [True, False]),
    # f16: 1.0 against the next value up; 0x13FE * 1.0009765625 rounds up to
    # the difference.
    (np.array([1.0], f2), np.array([1.0009765625], f2), 0.0, 0.0009765625, [True]),
    (np.array([1.0], f2), np.array([1.0009765625], f2), 0.0, 0.0, [False]),
    (
        np.array([1.0, 1.0], f2),
        np.array([1.0009765625, 1.001953125], f2),
        float(np.array([0x13FE], np.uint16).view(f2)[0]),
        0.0,
        [True, False],
    ),
    (
        np.array([0x7C00, 0x7E00], np.uint16).view(f2),
        np.array([0x7C00, 0x7E00], np.uint16).view(f2),
        0.0,
        0.0,
        [True, False],
    ),
    (np.array([65504.0], f2), np.array([-65504.0], f2), 2.0, 0.0, [True]),
]


@pytest.mark.parametrize("a, b, rtol, atol, expected", ISCLOSE_CASES)
def test_isclose_is_symmetric_and_exact(a, b, rtol, atol, expected):
    np.testing.assert_array_equal(read(voq.isclose(a, b, rtol, atol)), expected)
    np.testing.assert_array_equal(read(voq.isclose(b, a, rtol, atol)), expected)


def test_isclose_rounds_the_tolerances_to_the_operand_dtype():
    top = np.array([0.0], f2), np.array([65504.0], f2)
    # 65520 is infinity in f16 and 65519 is 65504; 1e-8 is 0.
    np.testing.assert_array_equal(read(voq.isclose(*top, 0, 65520)), [True])
    big = np.array([65504.0], f2), np.array([-65504.0], f2)
    np.testing.assert_array_equal(read(voq.isclose(*big, 0, 65520)), [True])
    np.testing.assert_array_equal(read(voq.isclose(*big, 0, 65519)), [False])
    tiny = np.array([0.0], f2), np.array([np.float16(6e-8)], f2)
    np.testing.assert_array_equal(read(voq.isclose(*tiny, 0, 1e-8)), [False])
    # 0.99999 is 1.0 in f16 but not in f64: two i8 arrays compare as f16,
    # two i32 arrays as f64.
    np.testing.assert_array_equal(
        read(voq.isclose(np.array([0], i1), np.array([1], i1), 0, 0.99999)), [True]
    )
    np.testing.assert_array_equal(
        read(voq.isclose(np.array([0], i4), np.array([1], i4), 0, 0.99999)), [False]
    )
    # An f32 array with a Python float stays f32: 1 + 2**-30 is 1 in f32.
    np.testing.assert_array_equal(read(voq.isclose(np.array([1.0], f4), 1 + 2**-30, 0, 0)), [True])
    # A NumPy float32 tolerance and an unsigned 2**63 are scalars.
    np.testing.assert_array_equal(
        read(voq.isclose(np.ones(2), 1.0, np.float32(0), 2**63)), [True, True]
    )
    result = voq.isclose(1.0, 1.5, 0, 0.5)
    assert result.shape == () and result.item() is True


@pytest.mark.parametrize(
    "a, b, rtol, atol, error, message",
    [
        (
            np.ones(2),
            np.ones(2),
            1j,
            0,
            TypeError,
            "a complex can't be cast to a real type for rtol or atol",
        ),
        (np.ones(2, c16), np.ones(2, c16), 1j, 0, TypeError, "a complex can't be cast"),
        (np.ones(2), np.ones(2), 0, 1j, TypeError, "a complex can't be cast"),
        (np.ones(2, i4), np.ones(2, i4), 0, 1j, TypeError, "a complex can't be cast"),
        (np.ones(2), np.ones(2), [1.0], 0, TypeError, "expected a scalar value"),
        (np.ones(2), np.ones(2), np.array(1.0), 0, TypeError, "expected a scalar value"),
        (
            np.ones(2),
            np.ones(2),
            voq.asarray(np.array(1.0)),
            0,
            TypeError,
            "expected a scalar value",
        ),
        (
            np.ones(2),
            np.ones(2),
            2**64,
            0,
            OverflowError,
            "Integer value is too large to fit in 64 bits",
        ),
        # The dtype error comes before the tolerance's.
        (
            np.zeros(2, STRUCT12),
            np.zeros(2, STRUCT12),
            0,
            1j,
            RuntimeError,
            "Op isclose does not support",
        ),
        (np.ones(2, c8), np.ones(2, c8), 0, 0, None, None),
        (
            np.ones((2, 3)),
            np.ones(2),
            0,
            0,
            RuntimeError,
            "operands could not be broadcast together",
        ),
    ],
)
def test_isclose_refusals(a, b, rtol, atol, error, message):
    if error is None:
        np.testing.assert_array_equal(read(voq.isclose(a, b, rtol, atol)), [True, True])
        return
    with pytest.raises(error, match=message):
        voq.isclose(a, b, rtol, atol)


def test_isclose_accepts_a_complex_atol_for_complex_operands():
    a, b = np.array([0j, 0j]), np.array([0.5j, 1.5j])
    np.testing.assert_array_equal(read(voq.isclose(a, b, 0, 1j)), [True, False])
    with pytest.raises(TypeError):
        voq.isclose(a, b, rtol=0)
    assert "ApproxEq<Plain, Plain>" in repr(voq.isclose(a, b, 0, 1j))


# ---- where ----


def test_where_selects_and_broadcasts():
    condition = np.array([True, False, True, False])
    x, y = np.array([1, 2, 3, 4], i4), np.array([10, 20, 30, 40], i4)
    assert_same(voq.where(condition, x, y).numpy(), np.array([1, 20, 3, 40], i4))
    grid = np.array([[True, False, True], [False, True, False]])
    assert_same(
        voq.where(grid, np.zeros((2, 3), i4), np.array([7, 8, 9], i4)).numpy(),
        np.array([[0, 8, 0], [7, 0, 9]], i4),
    )
    assert voq.where(np.ones((2, 3), bool), np.ones(3), np.ones((2, 1))).shape == (2, 3)
    result = voq.where(True, 1, 2)
    assert result.shape == () and result.dtype == i8 and result.item() == 1
    assert voq.where(np.zeros((0, 3), bool), np.ones(3), 2.0).numpy().shape == (0, 3)


def test_where_keeps_the_dtype_object_of_x():
    x = voq.asarray(np.arange(6.0).reshape(2, 3))
    assert voq.where(np.ones((2, 3), bool), x, 0.0).dtype is x.dtype
    assert voq.where(np.ones((4, 2, 3), bool), x, 0.0).dtype == x.dtype


@pytest.mark.parametrize(
    "condition, x, y, message",
    [
        (np.array([1, 0], i4), 1, 2, "expected dtype bool but got i32"),
        (1, 1, 2, "expected dtype bool but got i64"),
        (
            True,
            np.ones(2, i4),
            np.ones(2, i8),
            "x and y arrays must have the same dtype, got i32 and i64",
        ),
        (True, 1, 2.5, "x and y arrays must have the same dtype, got i64 and f64"),
        (
            True,
            np.zeros(2, STRUCT12),
            np.zeros(2, np.dtype([("a", "<i4"), ("b", "<f4"), ("z", "<u2")], align=True)),
            "x and y arrays must have the same dtype",
        ),
        (np.ones((2, 3), bool), np.ones(2), 1.0, "operands could not be broadcast together"),
    ],
)
def test_where_refusals(condition, x, y, message):
    with pytest.raises(RuntimeError, match=message):
        voq.where(condition, x, y)


PACKED3 = np.dtype([("a", "u1"), ("b", "<u2")])  # 3 bytes, alignment 1


@pytest.mark.parametrize(
    "dtype", [np.dtype(c) for c in "? i1 u2 f2 i4 f4 i8 f8 c8 c16".split()] + [STRUCT12, PACKED3]
)
def test_random_where_matches_numpy_bit_for_bit(dtype):
    rng = np.random.default_rng(204)
    for case in range(8):
        shape = tuple(int(e) for e in rng.integers(1, 7, size=int(rng.integers(0, 4))))
        condition, c_data = random_source(rng, shape, "?")
        c_data = c_data.astype(bool)
        condition = voq.asarray(c_data) if case % 3 else condition
        x, x_data = random_source(rng, shape, dtype)
        y_shape = shape[1:] if case % 2 and shape else shape  # y broadcast now and then
        y, y_data = random_source(rng, y_shape, dtype)
        if dtype.kind == "f" and not dtype.names:  # NaN payloads and -0.0 survive
            y_data = np.array(y_data)
            y_data.flat[:1] = -0.0
            y = voq.asarray(y_data)
        got = voq.where(condition, x, y).numpy()
        want = np.where(c_data, x_data, y_data)
        if dtype.names:
            assert_same(got, want, f"case {case}")
        else:
            assert got.dtype == want.dtype and got.tobytes() == want.tobytes(), f"case {case}"


def raw_data(rng, shape, dtype):
    """Random bit patterns of `dtype` (NaN payloads, -0.0 and infinities among
    the floats); bool values 0 or 1."""
    if dtype == np.bool_:
        return rng.integers(0, 2, size=shape).astype(bool)
    count = int(np.prod(shape, dtype=np.int64))
    return np.frombuffer(rng.bytes(count * dtype.itemsize), dtype).reshape(shape).copy()


# Shapes of (condition, x, y) broadcast to (6, 67); () is a scalar operand.
OPERAND_SHAPES = {
    "x scalar": ((6, 67), (), (6, 67)),
    "y scalar": ((6, 67), (6, 67), ()),
    "both scalars": ((6, 67), (), ()),
    "x column": ((6, 67), (6, 1), (6, 67)),
    "y row": ((6, 67), (6, 67), (67,)),
    "y column, x scalar": ((6, 67), (), (6, 1)),
    "x column, y row": ((6, 67), (6, 1), (67,)),
    "condition column": ((6, 1), (6, 67), (67,)),
    "condition scalar": ((), (6, 67), ()),
}


@pytest.mark.parametrize("shapes", OPERAND_SHAPES.values(), ids=OPERAND_SHAPES.keys())
@pytest.mark.parametrize(
    "dtype", [np.dtype(c) for c in "? i1 u2 f2 f4 f8 c8 c16".split()] + [STRUCT12, PACKED3]
)
def test_where_with_scalar_and_broadcast_operands_matches_numpy(shapes, dtype):
    rng = np.random.default_rng(24)
    c_shape, x_shape, y_shape = shapes
    # Any nonzero condition byte is true.
    c_data = rng.choice(np.array([0, 0, 1, 2, 0x80, 0xFF], np.uint8), size=c_shape).view(bool)
    x_data, y_data = raw_data(rng, x_shape, dtype), raw_data(rng, y_shape, dtype)
    # A NumPy scalar becomes a Scalar storage; a 0-d struct stays an array.
    operands = [d[()] if d.ndim == 0 and not dtype.names else d for d in (c_data, x_data, y_data)]
    got = voq.where(*operands).numpy()
    want = np.where(c_data.view(np.uint8) != 0, x_data, y_data)
    if dtype.names:
        assert_same(got, want)
    else:
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()


def test_where_treats_every_nonzero_condition_byte_as_true():
    raw = np.array([0, 1, 2, 0x80, 0xFF, 0, 3, 0] * 40, np.uint8)
    x, y = np.arange(raw.size, dtype=f8), -np.arange(raw.size, dtype=f8)
    for condition in (raw.view(bool), raw.view(bool)[::2]):  # contiguous and strided
        n = condition.size
        want = np.where(condition.view(np.uint8) != 0, x[:n], y[:n])
        np.testing.assert_array_equal(voq.where(condition, x[:n], y[:n]).numpy(), want)
    n = raw.size // 2
    wide = np.arange(2 * n, dtype=f8)[::2]  # x strided
    want = np.where(raw[::2] != 0, wide, y[:n])
    np.testing.assert_array_equal(voq.where(raw.view(bool)[::2], wide, y[:n]).numpy(), want)


def test_where_into_an_out_that_overlaps_its_inputs():
    rng = np.random.default_rng(5)
    arr = rng.normal(size=(40, 30))
    mask = arr > 0
    new = np.full(30, 7.0)
    want = np.where(mask, new, arr)
    voq.where(mask, new, arr).numpy(out=arr)  # out is y
    np.testing.assert_array_equal(arr, want)
    # out is the condition
    m = rng.integers(0, 2, size=(50, 20)).astype(bool)
    x, y = np.zeros((50, 20), bool), np.ones((50, 20), bool)
    want = np.where(m, x, y)
    voq.where(m, x, y).numpy(out=m)
    np.testing.assert_array_equal(m, want)
    # out is y read transposed
    v = rng.normal(size=(30, 30))
    c = v > 0
    want = np.where(c, 0.0, v.T)
    voq.where(c, 0.0, v.T).numpy(out=v)
    np.testing.assert_array_equal(v, want)
