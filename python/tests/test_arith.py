"""Binary arithmetic: + - * / // ** and their functions and methods, their
dtype rules, values, stops and operators."""

import contextlib

import numpy as np
import pytest

import voq
from support import check_random_chains, random_index, random_source

u1, u2, u4, u8 = (np.dtype(c) for c in ("u1", "u2", "u4", "u8"))
i1, i2, i4, i8 = (np.dtype(c) for c in ("i1", "i2", "i4", "i8"))
f2, f4, f8, c8, c16 = (np.dtype(c) for c in ("f2", "f4", "f8", "c8", "c16"))


@contextlib.contextmanager
def panics(message):
    """The module's panic exception, which only BaseException catches."""
    with pytest.raises(BaseException, match=message) as info:
        yield
    assert type(info.value).__name__ == "InternalPanic"
    assert not isinstance(info.value, Exception)


def arr(dtype, values=(1, 2, 3)):
    return np.array(values, dtype)


# (function, a, b, result dtype). voq's promotion differs from NumPy's where
# a Python number meets an array: unsigned arrays go to the next wider signed
# type, floats with small integers to f16; integer division gives a float
# whose width follows the integers'; bool with bool is u8.
PROMOTIONS = [
    (voq.add, arr(u1), 1, i2),
    (voq.add, arr(u2), 1, i4),
    (voq.add, arr(u4), 1, i8),
    (voq.add, arr(u8), 1, f8),
    (voq.add, arr(i1), 1, i1),
    (voq.add, arr(i1), 1.5, f2),
    (voq.add, arr(u1), 1.5, f2),
    (voq.add, arr(i2), 1.5, f4),
    (voq.add, arr(i4), 1.5, f8),
    (voq.add, arr(f4), 1.5, f4),
    (voq.add, arr(f4), 1j, c8),
    (voq.add, arr(u1), arr(i1), i2),
    (voq.add, arr(u8), arr(i8), f8),
    (voq.add, arr("?"), arr("?"), u1),
    (voq.multiply, arr(f2), arr(i1), f2),
    (voq.multiply, arr(f4), np.float64(2), f8),
    (voq.subtract, arr(i2), np.uint8(2), i2),
    (voq.divide, arr(i1), arr(i1), f2),
    (voq.divide, arr(u1), 3, f2),
    (voq.divide, arr(i2), arr(i2), f4),
    (voq.divide, arr(i4), arr(i4), f8),
    (voq.divide, arr(u8), arr(u8), f8),
    (voq.floor_divide, arr(u1), arr(u1), u1),
    (voq.floor_divide, arr(u1), 3, i2),
    (voq.power, arr(i4), arr(u4), i4),
    (voq.power, arr(i4), 3, f8),  # a signed exponent on an integer base
    (voq.power, arr(f4), arr(i4), f4),
    (voq.power, arr(f2), 3, f4),
    (voq.power, arr(u1), np.uint8(3), u1),
]


@pytest.mark.parametrize("function, a, b, dtype", PROMOTIONS)
def test_result_dtype_follows_the_tables(function, a, b, dtype):
    assert function(a, b).dtype == dtype


@pytest.mark.parametrize(
    "function, a, b, names",
    [
        (voq.floor_divide, arr(f4), 2**64 - 1, "f32, uint"),
        (voq.floor_divide, arr(f4), 2, "f32, int"),
        (voq.floor_divide, 1.5, arr(i1), "float, i8"),
        (voq.floor_divide, arr(i1), 1j, "i8, Complex"),
        (voq.power, arr(c8), 3, "Complex<f32>, int"),
        (voq.power, arr(f8), 2j, "f64, Complex"),
        (voq.floor_divide, arr(u8), arr(i8), "u64, i64"),
        (voq.subtract, arr("?"), arr([("x", "i4")], [(1,), (2,), (3,)]), None),
    ],
)
def test_unsupported_dtypes_name_the_operands(function, a, b, names):
    with pytest.raises(RuntimeError) as info:
        function(a, b)
    if names is not None:  # a struct dtype's name is the dtype module's
        op = function.__name__
        assert str(info.value) == f"Op {op} does not support operands with dtypes [{names}]"


def test_broadcasting_and_its_failure():
    a = voq.asarray(np.arange(3.0).reshape(3, 1))
    np.testing.assert_array_equal((a + np.arange(4.0).reshape(1, 4)).numpy(),
                                  np.arange(3.0).reshape(3, 1) + np.arange(4.0))
    with pytest.raises(RuntimeError, match="^operands could not be broadcast together$"):
        a + np.zeros((2, 4))


@pytest.mark.parametrize(
    "source",
    [
        lambda c: voq.asarray(np.asfortranarray(c)),
        lambda c: voq.permute_dims(voq.asarray(np.ascontiguousarray(c.T)), (1, 0)),
        lambda c: voq.asarray(np.broadcast_to(c[:1], c.shape)),
    ],
    ids=["fortran", "permute_dims", "broadcast rows"],
)
def test_non_c_ordered_inputs_read_in_pieces_match_numpy(source):
    # Large enough to be read in many pieces, cut along the input's memory
    # order; the scalar, the row and the column leave the order to the input.
    c = np.arange(300 * 257, dtype=np.float64).reshape(300, 257) / 7.0
    x = source(c)
    want = x.numpy()
    row, column = np.arange(257.0), np.arange(300.0).reshape(300, 1)
    for got, expected in [
        ((x * 2.0 + 1.0).numpy(), want * 2.0 + 1.0),
        ((x - row).numpy(), want - row),
        ((x * column).numpy(), want * column),
        (voq.broadcast(voq.asarray(column), (300, 257)).numpy(),
         np.broadcast_to(column, (300, 257))),
    ]:
        np.testing.assert_array_equal(got, expected)


def test_functions_methods_and_operators_build_the_same_nodes():
    a = voq.asarray(np.array([3.0, -4.0, 5.0]))
    b = np.array([2.0, 8.0, -1.0])
    pairs = [
        (voq.add(a, b), a.add(b), a + b, a.numpy() + b),
        (voq.subtract(a, b), a.subtract(b), a - b, a.numpy() - b),
        (voq.multiply(a, b), a.multiply(b), a * b, a.numpy() * b),
        (voq.divide(a, b), a.divide(b), a / b, a.numpy() / b),
        (voq.power(a, b), a.pow(b), a ** b, a.numpy() ** b),
    ]
    for function, method, operator, want in pairs:
        assert repr(function) == repr(method) == repr(operator)
        for result in (function, method, operator):
            np.testing.assert_array_equal(result.numpy(), want)
    assert voq.add(a=a, b=1).numpy().tolist() == [4.0, -3.0, 6.0]
    assert a.add(other=1).numpy().tolist() == [4.0, -3.0, 6.0]
    assert repr(a.pow(exponent=2)) == repr(voq.power(a=a, b=2.0))
    assert a.__rsub__(10).numpy().tolist() == [7.0, 14.0, 5.0]  # 10 - a


def test_reflected_operators_keep_the_expression_order():
    a = voq.asarray(np.array([1, 2, 4], np.int32))
    assert (10 - a).numpy().tolist() == [9, 8, 6]
    assert (2 ** voq.asarray(np.array([1, 2, 3], np.uint32))).numpy().tolist() == [2.0, 4.0, 8.0]
    assert (8.0 / a).numpy().tolist() == [8.0, 4.0, 2.0]
    assert (9 // a).numpy().tolist() == [9, 4, 2]
    assert repr(10 - a) == "Array(shape=(3,), dtype=i32, storage=Sub<Scalar, Plain>)"


def test_operator_failures():
    a = voq.asarray(np.arange(3.0))
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a + "x"  # the conversion's error: no reflected form is tried
    with pytest.raises(ValueError, match="Unsupported dtype"):
        "x" * a
    with pytest.raises(NotImplementedError, match="^modulo argument to pow\\(\\) is not supported$"):
        pow(a, 2, 5)
    with pytest.raises(NotImplementedError):
        pow(2, a, 5)


def test_power_chooses_square_sqrt_or_pow():
    data = np.array([-0.0, 4.0, -1.0, np.inf, -np.inf])
    a = voq.asarray(data)
    for exponent in (2, 2.0, np.uint8(2), np.int64(2)):
        assert repr(a ** exponent) == "Array(shape=(5,), dtype=f64, storage=Square<Plain>)"
    np.testing.assert_array_equal((a ** 2).numpy(), data * data)
    root = (a ** 0.5).numpy()
    assert repr(a ** 0.5) == "Array(shape=(5,), dtype=f64, storage=Sqrt<Plain>)"
    assert np.signbit(root[0]) and root[1] == 2.0 and root[3] == np.inf
    assert np.isnan(root[2]) and np.isnan(root[4])
    for exponent in (True, 2.0000001, np.array([2.0, 2.0]), 3, -1, np.nan):
        assert "storage=Pow<" in repr(voq.power(np.arange(1.0, 3.0), exponent))
    with pytest.raises(RuntimeError, match="dtypes \\[f64, Complex\\]"):
        voq.power(np.arange(1.0, 3.0), 2 + 0j)  # a complex 2 is not the square
    assert repr(voq.asarray(np.array([2, 3], np.int8)) ** 2) == \
        "Array(shape=(2,), dtype=f32, storage=Square<Cast<Plain>>)"
    assert (voq.asarray(np.array([16, 12], np.uint8)) ** np.uint8(2)).numpy().tolist() == [0, 144]
    assert (voq.asarray(np.array([2, 3], np.uint8)) ** np.array([8, 255], np.uint8)).numpy().tolist() == [0, 171]
    assert (voq.asarray(np.array([-2, -2], np.int8)) ** np.array([7, 8], np.uint8)).numpy().tolist() == [-128, 0]
    assert (voq.asarray(np.array([0.0, np.nan, -8.0])) ** np.array([0.0, 0.0, 1 / 3])).numpy()[:2].tolist() == [1.0, 1.0]
    assert np.isnan((voq.asarray(np.array([-8.0])) ** (1 / 3)).numpy()[0])
    half = voq.power(np.array([2.0]), np.array([-1], np.int32))
    assert half.numpy().tolist() == [0.5]


def test_wrapping_and_ieee_values():
    def value(a, b, op, dtype):
        return op(voq.asarray(np.array([a], dtype)), np.array([b], dtype)).numpy()[0]

    assert value(200, 3, voq.multiply, u1) == 88
    assert value(200, 100, voq.add, u1) == 44
    assert value(0, 1, voq.subtract, u1) == 255
    assert value(127, 1, voq.add, i1) == -128
    assert value(100, 2, voq.multiply, i1) == -56
    assert value(-(2**63), -1, voq.multiply, i8) == -(2**63)
    assert value(1.0, -0.0, voq.divide, f8) == -np.inf
    assert np.signbit(value(-0.0, -0.0, voq.add, f8))
    assert value(65504, 65504, voq.add, f2) == np.inf
    assert value(300, 300, voq.multiply, f2) == np.inf
    z = value(1e200 + 0j, 1e200 + 0j, voq.divide, c16)
    assert np.isnan(z.real) and z.imag == 0  # no rescaling
    z = value(complex(np.inf, 0), 1 + 0j, voq.multiply, c16)
    assert z.real == np.inf and np.isnan(z.imag)
    z = value(1 + 1j, 0j, voq.divide, c16)
    assert np.isnan(z.real) and np.isnan(z.imag)


def test_floor_divide_truncates_and_stops_on_bad_divisors():
    a = voq.asarray(np.array([-7, 7, -7], np.int32))
    assert (a // np.array([2, -2, -2], np.int32)).numpy().tolist() == [-3, -3, 3]  # truncating
    cases = [
        (np.array([-128], np.int8), np.array([-1], np.int8), "attempt to divide with overflow"),
        (np.array([5], np.uint8), np.array([0], np.uint8), "attempt to divide by zero"),
    ]
    for a, b, message in cases:
        quotient = voq.floor_divide(a, b)  # building succeeds
        with panics(f"^{message}$"):
            quotient.numpy()
    # A zero met only by the read of one region.
    divisors = np.arange(10, dtype=np.int16)
    quotient = voq.asarray(np.full(10, 100, np.int16)) // divisors
    assert quotient[1:].tolist() == [100, 50, 33, 25, 20, 16, 14, 12, 11]
    # A stopped read leaves the quotients of the groups before the stop.
    dividends = np.full(300, 10, np.int8)
    divisors = np.full(300, 5, np.int8)
    divisors[200] = divisors[270] = 0
    out = np.full(300, -1, np.int8)
    with panics("divide by zero"):
        voq.floor_divide(dividends, divisors).numpy(out=out)
    assert (out[:128] == 2).all() and (out[128:] == -1).all()
    # Strided run of 10 with a zero at 5: groups of 4, so 0..3 are written.
    wide = np.full(20, 9, np.int32)
    strided_divisors = np.full(20, 3, np.int32)
    strided_divisors[10] = 0
    out = np.full(10, -1, np.int32)
    with panics("divide by zero"):
        voq.floor_divide(wide[::2], strided_divisors[::2]).numpy(out=out)
    assert out.tolist() == [3, 3, 3, 3] + [-1] * 6
    # The array stays usable and the same object reads again after a stop.
    np.testing.assert_array_equal(voq.floor_divide(dividends, divisors)[:128], np.full(128, 2, np.int8))


def test_out_overlapping_a_plain_operand_gets_fresh_values():
    x = np.arange(1.0, 7.0)
    a = voq.asarray(x)
    want = x + x[0]
    (a + a[0:1]).numpy(out=x)
    np.testing.assert_array_equal(x, want)
    x = np.arange(8.0)
    a = voq.asarray(x)
    want = x[:7] * np.flip(x[1:])
    (a.slice(slice(0, 7)) * voq.flip(a.slice(slice(1, 8)))).numpy(out=x[1:])
    np.testing.assert_array_equal(x[1:], want)


@pytest.mark.parametrize("dtype", [u1, f4, f8, c16])
@pytest.mark.parametrize("shift", [0, 1])
def test_large_out_gets_the_values_of_a_fresh_read(dtype, shift):
    # An `out` of 8 MiB or more takes another store path; `shift` moves it
    # off the 16-byte grid, and the odd length leaves a partial last piece.
    n = (8 << 20) // dtype.itemsize + 5
    rng = np.random.default_rng(1)
    a, b, c = (rng.integers(0, 200, n).astype(dtype) for _ in range(3))
    expression = voq.asarray(a) * voq.asarray(b) + voq.asarray(c)
    out = np.zeros(n + shift, dtype)[shift:]
    assert expression.numpy(out=out) is out
    np.testing.assert_array_equal(out.view(np.uint8), expression.numpy().view(np.uint8))
    np.testing.assert_array_equal(out, a * b + c)


def test_repr_shortens_trees_after_eight_names():
    a = voq.asarray(np.arange(3.0))
    tree = ((a + a) * (a - a)) / (a + a)
    assert repr(tree) == (
        "Array(shape=(3,), dtype=f64, storage="
        "Div<Mul<Add<Plain, Plain>, Sub<Plain, Plain>>, ...>)"
    )
    deep = a
    for _ in range(10):
        deep = deep + 1
    assert repr(deep) == "Array(shape=(3,), dtype=f64, storage=" + "Add<" * 8 + "...>" + ", ...>" * 7 + ")"


def test_compact_operands_and_region_reads():
    data = np.arange(40.0).reshape(5, 8)
    c = voq.compact(data, params={"block_shape": [2, 3]})
    expression = (c - 1) * (c + data) / 3
    want = (data - 1) * (data + data) / 3
    np.testing.assert_array_equal(expression.numpy(), want)
    np.testing.assert_array_equal(expression[1:4, 2:7], want[1:4, 2:7])
    np.testing.assert_array_equal(voq.compact(expression).numpy(), want)


# The random chains: same-dtype arithmetic NumPy computes the same way
# (wrapping integers, IEEE floats, f16 through f32, exact complex values),
# and Python numbers converted to the dtype voq's tables choose.
CHAIN_DTYPES = [i1, i2, i4, i8, u1, u2, u4, u8, f2, f4, f8, c8, c16]


def division_dtype(dtype):
    if dtype.kind in "iu":
        return {1: f2, 2: f4}.get(dtype.itemsize, f8)
    return dtype


def scalar_dtype(dtype, number):
    """The entry dtype a Python number takes with an array of `dtype`."""
    if isinstance(number, int):
        return {u1: i2, u2: i4, u4: i8, u8: f8}.get(dtype, dtype)
    if dtype.kind in "iu":
        return {1: f2, 2: f4}.get(dtype.itemsize, f8)
    return dtype


def random_other_shape(rng, shape):
    other = [e if rng.integers(0, 3) else 1 for e in shape]
    return tuple(other[int(rng.integers(0, len(other) + 1)):])


def random_arith(rng, array, expected):
    dtype = expected.dtype
    ops = ["+", "-", "*"] + (["/"] if dtype.kind != "c" else [])
    op = ops[int(rng.integers(0, len(ops)))]
    if rng.integers(0, 4) == 0:
        number = int(rng.integers(0, 5)) if dtype.kind in "iu" or rng.integers(0, 2) else 0.5
        target = scalar_dtype(dtype, number)
        left, right = (array, number) if rng.integers(0, 2) else (number, array)
        want_left = expected.astype(target) if left is array else np.array(number, target)
        want_right = np.array(number, target) if left is array else expected.astype(target)
    else:
        other, other_data = random_source(rng, random_other_shape(rng, expected.shape), dtype)
        left, right, want_left, want_right = array, other, expected, other_data
        if rng.integers(0, 2):
            left, right, want_left, want_right = right, left, want_right, want_left
        want_left, want_right = np.asarray(want_left), np.asarray(want_right)
    if op == "/":
        target = division_dtype(np.result_type(want_left, want_right))
        want_left, want_right = want_left.astype(target), want_right.astype(target)
    with np.errstate(all="ignore"):
        result = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide}[op](
            want_left, want_right)
    built = {"+": voq.add, "-": voq.subtract, "*": voq.multiply, "/": voq.divide}[op](left, right)
    return built, np.asarray(result).astype(built.dtype) if result.dtype != built.dtype else result


def test_random_expressions_match_numpy():
    rng = np.random.default_rng(13)

    def make_source(rng, case):
        ndim = int(rng.integers(0, 4))
        shape = tuple(int(rng.integers(1, 7)) for _ in range(ndim))
        dtype = CHAIN_DTYPES[case % len(CHAIN_DTYPES)]
        return random_source(rng, shape, dtype, scalars=True)

    check_random_chains(rng, 150, make_source, random_arith, random_index, steps=(1, 5))


def test_f16_arithmetic_rounds_the_f32_result_like_numpy():
    # NumPy computes f16 arithmetic in f32 and rounds once, as voq does; only
    # which NaN comes out may differ.
    rng = np.random.default_rng(8)
    a = rng.integers(0, 2**16, 2**17, dtype=np.uint16).view(np.float16)
    b = rng.integers(0, 2**16, 2**17, dtype=np.uint16).view(np.float16)
    with np.errstate(all="ignore"):
        for function, eager in ((voq.add, np.add), (voq.subtract, np.subtract),
                                (voq.multiply, np.multiply), (voq.divide, np.divide)):
            np.testing.assert_array_equal(function(a, b).numpy(), eager(a, b), err_msg=function.__name__)
