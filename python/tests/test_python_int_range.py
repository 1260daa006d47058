"""Python int operands against the range of the integer dtype they are converted to."""

import operator

import numpy as np
import pytest

import voq

# Positive and below 8: valid divisors and shift amounts for every dtype.
DATA = np.array([[1, 2, 5], [7, 3, 6]])

# (array dtype, Python int, the dtype voq converts it to, whether it fits).
# A Python int is a weak operand: with u8 and u32 a value below 2**63 takes the
# first signed entry that holds the array (i16, i64), where NumPy keeps u8 and
# u32 and calls -1 and 2**32 out of bounds.
VALUES = [
    (np.int16, 300, "i16", True),
    (np.int16, -32768, "i16", True),
    (np.int16, True, "i16", True),
    (np.uint8, 255, "i16", True),
    (np.uint8, -1, "i16", True),
    (np.uint32, 2**32, "i64", True),
    (np.int64, -(2**63), "i64", True),
    (np.int16, 40000, "i16", False),
    (np.int16, -40000, "i16", False),
    (np.int16, 2**40, "i16", False),
    (np.uint8, 40000, "i16", False),
    (np.uint8, 2**63, "u8", False),
    (np.int8, 128, "i8", False),
    (np.int32, -(2**31) - 1, "i32", False),
    (np.int64, 2**63, "i64", False),
    (np.uint64, 2**64 - 1, "u64", True),
]
NUMPY_DTYPES = {"u8": np.uint8, "u16": np.uint16, "u32": np.uint32, "u64": np.uint64,
                "i8": np.int8, "i16": np.int16, "i32": np.int32, "i64": np.int64}

COMPARISONS = [
    (voq.less, operator.lt, np.less),
    (voq.less_equal, operator.le, np.less_equal),
    (voq.greater, operator.gt, np.greater),
    (voq.greater_equal, operator.ge, np.greater_equal),
    (voq.equal, operator.eq, np.equal),
    (voq.not_equal, operator.ne, np.not_equal),
]


def any_value(value, scalar_first, bits):
    return True


def truncation_agrees(value, scalar_first, bits):
    # voq's `//` truncates toward zero where NumPy floors: by design.
    return value >= 0


def shift_amount_agrees(value, scalar_first, bits):
    # voq wraps a shift amount at the width where NumPy shifts everything out.
    return scalar_first or 0 <= value < bits


# (module function, operator or None, NumPy function, whether NumPy's values
# are voq's for an in-range row).
OTHERS = [
    (voq.add, operator.add, np.add, any_value),
    (voq.subtract, operator.sub, np.subtract, any_value),
    (voq.multiply, operator.mul, np.multiply, any_value),
    (voq.floor_divide, operator.floordiv, np.floor_divide, truncation_agrees),
    (voq.bitwise_and, operator.and_, np.bitwise_and, any_value),
    (voq.bitwise_or, operator.or_, np.bitwise_or, any_value),
    (voq.bitwise_xor, operator.xor, np.bitwise_xor, any_value),
    (voq.bitwise_left_shift, operator.lshift, np.left_shift, shift_amount_agrees),
    (voq.bitwise_right_shift, operator.rshift, np.right_shift, shift_amount_agrees),
    (voq.maximum, None, np.maximum, any_value),
    (voq.minimum, None, np.minimum, any_value),
]


def calls(module_function, python_operator, array, value, scalar_first):
    """The voq calls of one row: the module function and the operator."""
    left, right = (value, array) if scalar_first else (array, value)
    found = [lambda: module_function(left, right)]
    if python_operator is not None:
        found.append(lambda: python_operator(left, right))
    return found


def ids(row):
    return f"{np.dtype(row[0]).name}-{row[1]}"


@pytest.mark.parametrize("scalar_first", [False, True], ids=["array-first", "scalar-first"])
@pytest.mark.parametrize("dtype, value, kind, fits", VALUES, ids=[ids(v) for v in VALUES])
@pytest.mark.parametrize("function, python_operator, numpy_function", COMPARISONS,
                         ids=[c[0].__name__ for c in COMPARISONS])
def test_comparisons_give_the_exact_answer(function, python_operator, numpy_function, dtype,
                                           value, kind, fits, scalar_first):
    data = DATA.astype(dtype)
    array = voq.asarray(data)
    left, right = (value, data) if scalar_first else (data, value)
    # NumPy 2 compares Python ints exactly, in range or not.
    expected = numpy_function(left, right)
    for call in calls(function, python_operator, array, value, scalar_first):
        result = call()
        assert isinstance(result, voq.Array) and not repr(result).endswith("storage=Plain)")
        assert result.dtype == np.bool_
        np.testing.assert_array_equal(result.numpy(), expected)


@pytest.mark.parametrize("scalar_first", [False, True], ids=["array-first", "scalar-first"])
@pytest.mark.parametrize("dtype, value, kind, fits", VALUES, ids=[ids(v) for v in VALUES])
@pytest.mark.parametrize("function, python_operator, numpy_function, agrees", OTHERS,
                         ids=[o[0].__name__ for o in OTHERS])
def test_other_operations_raise_for_a_value_out_of_range(function, python_operator,
                                                         numpy_function, agrees, dtype,
                                                         value, kind, fits, scalar_first):
    data = DATA.astype(dtype)
    array = voq.asarray(data)
    left, right = (value, data) if scalar_first else (data, value)
    if not fits:
        with pytest.raises(OverflowError):
            numpy_function(left, right)
        for call in calls(function, python_operator, array, value, scalar_first):
            with pytest.raises(OverflowError) as info:
                call()
            assert str(info.value) == f"Python integer {value} out of bounds for {kind}"
        return
    # In range nothing changes: the values NumPy gives in voq's result dtype.
    wide = NUMPY_DTYPES[kind]
    if not agrees(value, scalar_first, np.iinfo(wide).bits):
        return
    left, right = (wide(value), data.astype(wide)) if scalar_first else (data.astype(wide),
                                                                          wide(value))
    expected = numpy_function(left, right)
    for call in calls(function, python_operator, array, value, scalar_first):
        result = call()
        assert result.dtype == expected.dtype
        np.testing.assert_array_equal(result.numpy(), expected)


@pytest.mark.parametrize("dtype, value, kind, fits", VALUES, ids=[ids(v) for v in VALUES])
def test_clamp_limits_raise_for_a_value_out_of_range(dtype, value, kind, fits):
    data = DATA.astype(dtype)
    # The limits are converted to the array's own dtype, not a common one
    # (NumPy's clip promotes instead: u8 with -1 clips in a wider type).
    own = voq.asarray(data).dtype
    in_range = np.iinfo(own).min <= value <= np.iinfo(own).max
    for limits in ({"min": value}, {"max": value}):
        if in_range:
            expected = np.clip(data, limits.get("min"), limits.get("max")).astype(own)
            np.testing.assert_array_equal(voq.clamp(data, **limits).numpy(), expected)
            continue
        with pytest.raises(OverflowError) as info:
            voq.clamp(data, **limits)
        name = {v: k for k, v in NUMPY_DTYPES.items()}.get(own.type, str(own))
        assert str(info.value) == f"Python integer {value} out of bounds for {name}"


# Python ints beyond 64 bits (65, 100, 101, 200 and 1101 bits, both signs):
# no dtype holds them, and those of 1025 bits or more are beyond f64 too.
WIDE_INTS = [2**64, -(2**63) - 1, 2**64 + 1, 2**100, -(2**100), 2**100 + 1, -(2**100) + 1,
             2**200, -(2**200) + 3, 2**1100, -(2**1100)]
INTEGER_DTYPES = [np.bool_, np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32,
                  np.uint64, np.int64]
FLOAT_DTYPES = [np.float16, np.float32, np.float64, np.complex64, np.complex128]


def wide_id(value):
    return f"{'-' if value < 0 else ''}{value.bit_length()}bits-{value % 10}"


def data_of(dtype):
    if dtype in INTEGER_DTYPES:
        if dtype is np.bool_:
            return np.array([[True, False]])
        info = np.iinfo(dtype)
        return np.array([[info.min, info.max], [0, 1]], dtype)
    # The float values around 2**100 and -2**100 and the ends of the range.
    near = [2.0**100, -(2.0**100)]
    near += [np.nextafter(x, y) for x in near for y in (np.inf, -np.inf)]
    finite = np.finfo(np.float64).max
    values = np.array([near + [finite, -finite, np.inf, -np.inf, np.nan, 0.0, 1.0, -1.0]])
    with np.errstate(over="ignore"):
        return values.astype(dtype)


def exact(relation, x, value, scalar_first):
    # Python compares ints with floats and complexes exactly.
    return relation(value, x) if scalar_first else relation(x, value)


@pytest.mark.parametrize("value", WIDE_INTS, ids=[wide_id(v) for v in WIDE_INTS])
@pytest.mark.parametrize("dtype", INTEGER_DTYPES + FLOAT_DTYPES,
                         ids=[np.dtype(d).name for d in INTEGER_DTYPES + FLOAT_DTYPES])
def test_comparisons_with_an_int_beyond_64_bits_give_the_exact_answer(dtype, value):
    data = data_of(dtype)
    array = voq.asarray(data)
    python_values = data.tolist()
    complex_dtype = np.dtype(dtype).kind == "c"
    for function, python_operator, numpy_function in COMPARISONS:
        if complex_dtype and python_operator not in (operator.eq, operator.ne):
            continue
        for scalar_first in (False, True):
            expected = np.array([[exact(python_operator, x, value, scalar_first) for x in row]
                                 for row in python_values])
            # NumPy 2 compares an integer dtype with any Python int exactly
            # (it refuses bool, and rounds the int to a float dtype).
            if dtype in INTEGER_DTYPES[1:]:
                left, right = (value, data) if scalar_first else (data, value)
                np.testing.assert_array_equal(numpy_function(left, right), expected)
            for call in calls(function, python_operator, array, value, scalar_first):
                result = call()
                assert isinstance(result, voq.Array) and not repr(result).endswith("Plain)")
                assert result.dtype == np.bool_
                np.testing.assert_array_equal(result.numpy(), expected,
                                              err_msg=f"{function.__name__} {scalar_first}")


@pytest.mark.parametrize("value", WIDE_INTS[::3], ids=[wide_id(v) for v in WIDE_INTS[::3]])
@pytest.mark.parametrize("dtype", [np.uint8, np.int64, np.uint64, np.float32],
                         ids=["uint8", "int64", "uint64", "float32"])
def test_other_operations_with_an_int_beyond_64_bits_raise(dtype, value):
    array = voq.asarray(DATA.astype(dtype))
    for function, python_operator, _, _ in OTHERS:
        for scalar_first in (False, True):
            for call in calls(function, python_operator, array, value, scalar_first):
                with pytest.raises(OverflowError, match="too large to fit in 64 bits"):
                    call()
    for limits in ({"min": value}, {"max": value}):
        with pytest.raises(OverflowError, match="too large to fit in 64 bits"):
            voq.clamp(array, **limits)


# Two Python ints, one or both beyond 64 bits, close together or of either
# sign: the answer is the interpreter's own.
INT_PAIRS = [(2**100, 2**100), (2**100, 2**100 + 1), (2**100 + 2, 2**100 + 1),
             (-(2**200), -(2**200) - 1), (-(2**100), 2**100), (2**64 + 1, 2**64 - 1),
             (2**100 + 1, 5), (-(2**63) - 1, -(2**63)), (2**64, 2**64 - 1)]


@pytest.mark.parametrize("left, right", INT_PAIRS, ids=[f"{a}-{b}" for a, b in INT_PAIRS])
def test_two_python_ints_compare_exactly(left, right):
    for function, python_operator, _ in COMPARISONS:
        result = function(left, right)
        assert result.dtype == np.bool_ and result.shape == ()
        assert result.item() == python_operator(left, right), function.__name__


# ---- every dtype against ints at the boundaries, exactly ----

ALL_DTYPES = INTEGER_DTYPES + [np.float16, np.float32, np.float64]


def range_ends(dtype):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "ui" else np.finfo(dtype)
    return int(info.min), int(info.max)


# ±2**k and ±2**k ± 1 up to 2**70, every dtype's ends and their neighbours,
# and the values around the end of the f16 range.
BOUNDARY_INTS = sorted(
    {s * (2**k + d) for k in range(71) for d in (-1, 0, 1) for s in (1, -1)}
    | {end + d for dtype in ALL_DTYPES[1:] for end in range_ends(dtype) for d in (-1, 0, 1)}
    | {s * v for v in (65504, 65520, 70000) for s in (1, -1)}
)


def boundary_values(dtype):
    """The dtype's values at and around every boundary int, its ends and
    zero; for floats the infinities and NaN too."""
    if dtype is np.bool_:
        return np.array([False, True])
    if np.dtype(dtype).kind in "ui":
        low, high = range_ends(dtype)
        return np.array(sorted({v for v in BOUNDARY_INTS if low <= v <= high} | {0}), dtype)
    inf = np.array(np.inf, dtype)
    with np.errstate(over="ignore"):
        near = np.array([float(v) for v in BOUNDARY_INTS]).astype(dtype)
        near = near[np.isfinite(near)]
        near = np.concatenate([near, np.nextafter(near, inf), np.nextafter(near, -inf)])
    return np.concatenate([np.unique(near), np.array([-0.0, inf, -inf, np.nan], dtype)])


@pytest.mark.parametrize("dtype", ALL_DTYPES, ids=[np.dtype(d).name for d in ALL_DTYPES])
def test_every_dtype_compares_exactly_with_boundary_ints(dtype):
    # Float dtypes depart from NumPy here: it rounds the int to the dtype.
    data = boundary_values(dtype)
    array = voq.asarray(data)
    objects = np.array(data.tolist(), dtype=object)
    unordered = np.isnan(data) if data.dtype.kind == "f" else np.zeros(data.shape, bool)
    wrong = []
    for value in BOUNDARY_INTS:
        # Python's exact comparison of each element with the int: the sign of
        # element - int, NaN where they are unordered.
        with np.errstate(invalid="ignore"):
            signs = (objects > value).astype(float) - (objects < value).astype(float)
        signs[unordered] = np.nan
        for function, python_operator, _ in COMPARISONS:
            for scalar_first in (False, True):
                expected = python_operator(0, signs) if scalar_first else python_operator(signs, 0)
                for call in calls(function, python_operator, array, value, scalar_first):
                    result = call()
                    assert result.dtype == np.bool_
                    found = result.numpy()
                    if not np.array_equal(found, expected):
                        wrong.append((value, function.__name__, scalar_first,
                                      data[found != expected][:3]))
    assert not wrong, f"{len(wrong)} wrong, the first: {wrong[:5]}"
