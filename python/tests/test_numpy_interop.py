"""NumPy meeting `voq.Array`: NumPy arrays and scalars on either side of an
operator, and `numpy.asarray` / `numpy.array` of an `Array`."""

import operator

import numpy as np
import pytest

import voq

# Each operator with the module function it stands for. Python runs a
# reflected comparison mirrored (`x < a` as `a > x`): the same values, not
# the same node.
OPERATORS = [
    (operator.add, voq.add, False),
    (operator.sub, voq.subtract, False),
    (operator.mul, voq.multiply, False),
    (operator.truediv, voq.divide, False),
    (operator.floordiv, voq.floor_divide, False),
    (operator.pow, voq.power, False),
    (operator.and_, voq.bitwise_and, False),
    (operator.or_, voq.bitwise_or, False),
    (operator.xor, voq.bitwise_xor, False),
    (operator.lshift, voq.bitwise_left_shift, False),
    (operator.rshift, voq.bitwise_right_shift, False),
    (operator.lt, voq.less, True),
    (operator.le, voq.less_equal, True),
    (operator.eq, voq.equal, True),
    (operator.ne, voq.not_equal, True),
    (operator.gt, voq.greater, True),
    (operator.ge, voq.greater_equal, True),
]

NUMPY_DTYPES = [np.dtype(c) for c in "? i1 u2 i4 u8 f2 f4 f8 c16".split()]


def outcome(compute):
    """What a call gives, read: the error, or the node, dtype and values."""
    try:
        result = compute()
        return type(result), repr(result), result.dtype, result.numpy()
    except Exception as error:  # the same failure either way is what counts
        return type(error), str(error)


def numpy_operand(form, dtype):
    """A NumPy operand on the other side of a (2, 3) `Array`."""
    values = np.array([1, 2, 3]).astype(dtype)
    if form == "broadcast row":
        return values
    if form == "0-d array":
        return np.array(values[1])
    return values[1]  # a NumPy scalar


def same(left, right, mirrored=False):
    """The same outcome; the node or message too unless `mirrored`."""
    assert left[0] == right[0]
    if not mirrored:
        assert left[1] == right[1]
    if len(left) > 2:
        assert left[2] == right[2]
        np.testing.assert_array_equal(left[3], right[3])


@pytest.mark.parametrize("form", ["broadcast row", "0-d array", "scalar"])
@pytest.mark.parametrize("array_dtype", ["i4", "f8"])
@pytest.mark.parametrize("dtype", NUMPY_DTYPES, ids=str)
def test_numpy_on_either_side_of_an_operator_is_the_module_function(dtype, array_dtype, form):
    a = voq.asarray(np.array([[3, 1, 2], [2, 3, 1]], array_dtype))
    x = numpy_operand(form, dtype)
    for op, function, mirrored in OPERATORS:
        numpy_left = outcome(lambda: op(x, a))
        assert numpy_left[0] is not np.ndarray
        same(numpy_left, outcome(lambda: function(x, a)), mirrored)
        same(outcome(lambda: op(a, x)), outcome(lambda: function(a, x)))


def test_numpy_ufuncs_and_in_place_operators_refuse_an_array():
    a = voq.asarray(np.arange(3.0))
    x = np.ones(3)
    with pytest.raises(TypeError, match="does not support ufuncs"):
        np.add(x, a)
    with pytest.raises(TypeError):
        x += a
    np.testing.assert_array_equal(x, np.ones(3))


@pytest.mark.parametrize(
    "data",
    [
        np.arange(24, dtype="i2").reshape(2, 3, 4),
        np.linspace(-1, 1, 7, dtype="f4"),
        np.array(2.5),
        np.array([True, False]),
        np.array([1 + 2j, 3 - 4j], "c8"),
        np.zeros((0, 3), "u1"),
    ],
    ids=lambda d: f"{d.dtype}{d.shape}",
)
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_asarray_and_array_read_the_whole_array(data):
    a = voq.compact(data) if data.ndim else voq.asarray(data)
    for converted in [np.asarray(a), np.array(a), np.array(a, copy=True), a.__array__()]:
        assert type(converted) is np.ndarray
        assert converted.dtype == data.dtype
        np.testing.assert_array_equal(converted, data)
    for dtype in ["f8", "i1", data.dtype]:
        cast = np.asarray(a, dtype=dtype)
        assert cast.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(cast, data.astype(dtype))


def test_asarray_reads_a_lazy_expression_and_refuses_copy_false():
    a = voq.asarray(np.arange(6.0).reshape(2, 3))
    assert np.asarray(a * 2 + 1).sum() == 36.0
    assert np.array(a > 2).sum() == 3
    with pytest.raises(ValueError, match="always makes a new"):
        np.asarray(a, copy=False)
    with pytest.raises(ValueError, match="always makes a new"):
        a.__array__(copy=False)
