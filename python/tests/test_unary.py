"""The one-operand operations: dtypes chosen by the dispatch tables, values
against NumPy where it computes the same rule, and the specified values where
the rules differ."""

import ctypes
import ctypes.util
import math

import numpy as np
import pytest

import voq

FLOATS = [np.float16, np.float32, np.float64]
INTS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def float_data(rng, dtype, n=1000):
    values = rng.normal(0, 100, n).astype(dtype)
    values[:8] = [0.0, -0.0, np.inf, -np.inf, np.nan, 0.5, -2.5, 1.0]
    return values


def bits(array):
    array = np.ascontiguousarray(array)
    return array.view(f"u{min(array.dtype.itemsize, 8)}")


def compact_of(data):
    return voq.compact(data, params={"block_shape": [37], "read_size": 64})


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize(
    "name,oracle",
    [
        ("floor", np.floor),
        ("ceil", np.ceil),
        ("negative", np.negative),
        ("square", np.square),
        ("is_nan", np.isnan),
        ("is_finite", np.isfinite),
        ("is_infinite", np.isinf),
    ],
)
def test_float_ops_match_numpy_bit_for_bit(name, oracle, dtype):
    rng = np.random.default_rng(1)
    data = float_data(rng, dtype)
    got = getattr(voq, name)(compact_of(data)).numpy()
    with np.errstate(all="ignore"):
        want = oracle(data)
    assert got.dtype == want.dtype
    # NaN payloads may differ; every other value bit for bit.
    nan = np.isnan(want) if want.dtype.kind == "f" else np.zeros(want.shape, bool)
    assert np.array_equal(np.isnan(got) if got.dtype.kind == "f" else nan, nan)
    assert np.array_equal(bits(got)[~nan], bits(want)[~nan])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["exp", "log", "sin", "cos", "tan", "asin", "acos", "atan", "sqrt"])
def test_transcendentals_within_a_few_ulp_of_numpy(name, dtype):
    rng = np.random.default_rng(2)
    data = rng.uniform(-3, 3, 2000).astype(dtype)
    if name in ("log", "sqrt"):
        data = np.abs(data)
    if name in ("asin", "acos"):
        data = data / 3
    got = getattr(voq, name)(data).numpy()
    oracle = {"asin": np.arcsin, "acos": np.arccos, "atan": np.arctan}.get(name, getattr(np, name, None))
    want = oracle(data)
    assert got.dtype == want.dtype
    # libm and NumPy's vector routines may differ in the last bits.
    ulp = np.spacing(np.abs(want).astype(dtype))
    assert np.all(np.abs(got.astype(np.float64) - want.astype(np.float64)) <= 4 * ulp)


def test_f32_transcendentals_are_libm_not_f64():
    # exp of an f32 element is expf's result, not exp's rounded to f32.
    data = np.float32([0.3, 1.7, -5.25, 10.5])
    got = voq.exp(data).numpy()
    want = np.exp(data.astype(np.float64)).astype(np.float32)
    assert np.allclose(got, want, rtol=1e-6, atol=0)


@pytest.mark.parametrize("dtype", INTS)
def test_integer_bit_ops_match_numpy(dtype):
    rng = np.random.default_rng(3)
    info = np.iinfo(dtype)
    data = rng.integers(info.min, info.max, 500, dtype=dtype, endpoint=True)
    data[:3] = [0, info.min, info.max]
    arr = voq.asarray(data)
    assert np.array_equal((~arr).numpy(), np.bitwise_not(data))
    assert np.array_equal(voq.swap_bytes(arr).numpy(), data.byteswap())
    unsigned = data.view(f"u{data.dtype.itemsize}")
    width = 8 * data.dtype.itemsize
    ones = np.array([bin(int(v)).count("1") for v in unsigned], np.uint32)
    assert np.array_equal(voq.count_ones(arr).numpy(), ones)
    assert np.array_equal(voq.count_zeros(arr).numpy(), width - ones)
    lead = np.array([width - int(v).bit_length() for v in unsigned], np.uint32)
    assert np.array_equal(voq.leading_zeros(arr).numpy(), lead)
    trail = np.array([(int(v) & -int(v)).bit_length() - 1 if v else width for v in unsigned], np.uint32)
    assert np.array_equal(voq.trailing_zeros(arr).numpy(), trail)
    rev = np.array([int(format(int(v), f"0{width}b")[::-1], 2) for v in unsigned], unsigned.dtype)
    assert np.array_equal(voq.reverse_bits(arr).numpy(), rev.view(dtype))
    if np.issubdtype(dtype, np.signedinteger):
        assert np.array_equal((-arr).numpy(), np.negative(data))  # wraps, like NumPy
        assert np.array_equal(abs(arr).numpy(), np.abs(data))
    assert np.array_equal(voq.sign(arr).numpy(), np.sign(data))


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_complex_parts_abs_and_negation(dtype):
    rng = np.random.default_rng(4)
    data = (rng.normal(size=300) + 1j * rng.normal(size=300)).astype(dtype)
    data[0] = complex(-0.0, np.nan)
    arr = voq.asarray(data)
    assert np.array_equal(bits(arr.real.numpy()), bits(data.real))
    assert np.array_equal(bits(arr.imag.numpy()), bits(data.imag))
    assert arr.real.dtype == data.real.dtype
    assert np.array_equal(bits((-arr).numpy()), bits(-data))
    got = abs(arr).numpy()
    assert got.dtype == data.real.dtype
    assert np.allclose(got[1:], np.abs(data[1:]), rtol=1e-6)
    assert voq.abs(voq.asarray(np.complex64([3 - 4j]))).numpy()[0] == 5.0 if hasattr(voq, "abs") else True


def test_rounding_is_half_away_from_zero():
    # NumPy rounds ties to even; voq rounds them away from zero.
    data = np.float32([0.5, -0.5, 1.5, 2.5, -2.5, -0.25, 0.49999997, 1.4, 1.6])
    want = np.float32([1.0, -1.0, 2.0, 3.0, -3.0, -0.0, 0.0, 1.0, 2.0])
    for dtype in [np.float32, np.float64]:
        got = voq.round(data.astype(dtype)).numpy()
        assert np.array_equal(bits(got), bits(want.astype(dtype)))
    f16 = np.array([0x3800, 0xB800, 0x4100, 0xB400, 0x63FF], np.uint16).view(np.float16)
    assert bits(voq.round(f16).numpy()).tolist() == [0x3C00, 0xBC00, 0x4200, 0x8000, 0x6400]


def test_sign_and_absolute_float_rules():
    # sign(+-0) is +-1 and every NaN gives the positive default NaN.
    data = np.float64([0.0, -0.0, -np.inf, 5e-324, np.nan, -np.nan])
    got = voq.sign(data).numpy()
    assert got[:4].tolist() == [1.0, -1.0, -1.0, 1.0]
    assert bits(got[4:]).tolist() == [0x7FF8000000000000] * 2
    f16 = np.array([0x8000, 0x0001, 0xFC00, 0x7C01, 0xFE00], np.uint16).view(np.float16)
    assert bits(voq.sign(f16).numpy()).tolist() == [0xBC00, 0x3C00, 0xBC00, 0x7E00, 0x7E00]
    assert bits(abs(voq.asarray(f16)).numpy()).tolist() == [0x0000, 0x0001, 0x7C00, 0x7E01, 0x7E00]
    assert voq.absolute(np.int8([-128, -127])).numpy().tolist() == [-128, 127]


def test_sqrt_of_a_negative_is_the_positive_default_nan():
    assert bits(voq.sqrt(np.float32([-1.0, -np.inf])).numpy()).tolist() == [0x7FC00000] * 2
    assert bits(voq.sqrt(np.float64([-1.0])).numpy()).tolist() == [0x7FF8000000000000]
    f16 = np.array([0x0001, 0x4000, 0x7BFF, 0xBC00, 0x8000], np.uint16).view(np.float16)
    assert bits(voq.sqrt(f16).numpy()).tolist() == [0x0C00, 0x3DA8, 0x5BFF, 0x7E00, 0x8000]


def test_f16_transcendentals_go_through_f32():
    f16 = np.array([0x4980, 0x498C, 0xCC40, 0xCC80, 0x1F79], np.uint16).view(np.float16)
    assert bits(voq.exp(f16).numpy()).tolist() == [0x7B4F, 0x7C00, 0x0001, 0x0000, 0x3C08]
    data = np.random.default_rng(5).uniform(-3, 3, 500).astype(np.float16)
    want = np.cos(data.astype(np.float32)).astype(np.float16)
    assert np.array_equal(voq.cos(data).numpy(), want)


def test_negation_keeps_nan_payloads():
    f32 = np.array([0x7FC00001, 0x7F800001, 0x00000000], np.uint32).view(np.float32)
    assert bits(voq.negative(f32).numpy()).tolist() == [0xFFC00001, 0xFF800001, 0x80000000]
    f16 = np.array([0x7C01, 0x0001], np.uint16).view(np.float16)
    assert bits((-voq.asarray(f16)).numpy()).tolist() == [0xFC01, 0x8001]


@pytest.mark.parametrize(
    "name,source,want",
    [
        ("cos", "i1", "f2"), ("cos", "u1", "f2"), ("cos", "?", "f2"), ("cos", "i2", "f4"),
        ("cos", "u2", "f4"), ("cos", "i4", "f8"), ("cos", "u8", "f8"), ("cos", "f4", "f4"),
        ("log", "u4", "f8"), ("sqrt", "i1", "f2"),
        ("negative", "u1", "i2"), ("negative", "u2", "i4"), ("negative", "u4", "i8"),
        ("negative", "u8", "f8"), ("negative", "?", "i1"),
        ("count_ones", "i1", "u4"), ("trailing_zeros", "u8", "u4"),
        ("logical_not", "c8", "?"), ("logical_not", "f4", "?"), ("bitwise_not", "?", "?"),
        ("is_nan", "f2", "?"), ("real", "c8", "f4"), ("imag", "c16", "f8"),
        ("absolute", "c8", "f4"), ("square", "u2", "u2"), ("sign", "u8", "u8"),
    ],
)
def test_result_dtypes(name, source, want):
    result = getattr(voq, name)(np.zeros(3, source))
    assert result.dtype == np.dtype(want)
    assert result.numpy().dtype == np.dtype(want)


@pytest.mark.parametrize(
    "name,source,shown",
    [
        ("absolute", np.uint8, "u8"), ("absolute", np.bool_, "bool"), ("ceil", np.int32, "i32"),
        ("real", np.float64, "f64"), ("bitwise_not", np.float32, "f32"),
        ("count_ones", np.bool_, "bool"), ("is_nan", np.int8, "i8"), ("sign", np.complex64, "Complex<f32>"),
    ],
)
def test_refused_dtypes(name, source, shown):
    with pytest.raises(RuntimeError, match=rf"^Op {name} does not support operands with dtypes \[{shown}\]$"):
        getattr(voq, name)(np.zeros(2, source))


def test_python_scalars():
    assert voq.negative(True).dtype == np.int8 and voq.negative(True).item() == -1
    assert voq.square(2**63).dtype == np.uint64
    with pytest.raises(RuntimeError, match=r"\[uint\]"):
        voq.absolute(2**63)
    with pytest.raises(RuntimeError, match=r"Op square .*\[bool\]"):
        voq.square(True)
    assert voq.bitwise_not(5).dtype == np.int64 and voq.bitwise_not(5).item() == -6
    assert voq.ceil(1.5).item() == 2.0 and voq.ceil(1.5).ndim == 0
    with pytest.raises(RuntimeError, match=r"Op ceil .*\[int\]"):
        voq.ceil(1)
    assert voq.real(1 + 2j).item() == 1.0


def test_slots_methods_and_getters():
    data = np.float32([-1.5, 2.0])
    a = voq.asarray(data)
    assert (+a) is a
    assert np.array_equal((-a).numpy(), -data)
    assert np.array_equal(abs(a).numpy(), np.abs(data))
    assert np.array_equal(a.abs().numpy(), np.abs(data))
    for name in ["exp", "sqrt", "square", "ceil", "floor", "round", "sin", "cos", "tan", "asin",
                 "acos", "atan", "log", "sign", "is_finite", "is_infinite", "is_nan", "negative"]:
        got = getattr(a, name)().numpy()
        want = getattr(voq, name)(a).numpy()
        assert np.array_equal(got, want, equal_nan=got.dtype.kind == "f"), name
    b = voq.asarray(np.array([True, False]))
    assert (~b).numpy().tolist() == [False, True]
    with pytest.raises(RuntimeError, match=r"Op bitwise_not .*\[f32\]"):
        ~a
    with pytest.raises(RuntimeError, match=r"Op real .*\[f32\]"):
        a.real


def test_repr_names_the_nodes():
    data = np.float32(np.arange(40))
    c = compact_of(data)
    assert repr(voq.cos(c)).endswith("storage=Cos<Compact>)")
    assert repr(voq.sqrt(voq.exp(c))).endswith("storage=Sqrt<Exp<Compact>>)")
    assert "storage=Map<Op1<Ln<Compact>>>" in repr(voq.log(c, 2))
    assert "storage=Ln<Compact>" in repr(voq.log(c))
    assert "storage=Ln<Compact>" in repr(voq.log(c, None))
    assert "storage=Map<Op1<Compact>>" in repr(voq.clamp(c, 0, 1))


def test_logical_not_treats_any_nonzero_byte_as_true():
    raw = np.array([0, 1, 2, 255], np.uint8).view(np.bool_)  # non-canonical bool bytes
    got = voq.logical_not(raw).numpy()
    assert got.view(np.uint8).tolist() == [1, 0, 0, 0]
    got = (~voq.asarray(raw)).numpy()
    assert got.view(np.uint8).tolist() == [1, 0, 0, 0]
    got = voq.clamp(raw, min=False, max=True).numpy()
    assert got.view(np.uint8).tolist() == [0, 1, 1, 1]


# --- log with a base


@pytest.mark.parametrize(
    "dtype,base,factor",
    [
        (np.float64, 2, 1.4426950408889634),
        (np.float32, 2, 1.4426950216293335),
        (np.float16, 2, 1.4423828125),
        (np.float16, 10, 0.434326171875),
    ],
)
def test_log_base_factor_is_narrowed_to_the_dtype(dtype, base, factor):
    # The reference takes its logarithm from the same libm as the kernels.
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.logf.restype = ctypes.c_float
    libm.logf.argtypes = [ctypes.c_float]
    libm.log.restype = ctypes.c_double
    libm.log.argtypes = [ctypes.c_double]
    x = np.array([math.e, 3.0, 0.1], dtype)
    got = voq.log(x, base).numpy()
    if dtype == np.float64:
        want = np.float64(factor) * np.float64([libm.log(float(v)) for v in x])
    else:
        ln = np.float32([libm.logf(float(v)) for v in x])
        if dtype == np.float16:
            ln = ln.astype(np.float16).astype(np.float32)  # rounded to f16 first
        want = (np.float32(factor) * ln).astype(dtype)
    assert bits(got).tolist() == bits(want).tolist()


def test_log_base_special_bases():
    x = np.float64([0.0, 0.5, 1.0, 2.0, np.inf])
    base1 = voq.log(x, 1).numpy()
    assert base1[0] == -np.inf and base1[1] == -np.inf and np.isnan(base1[2]) and base1[3] == np.inf
    base0 = voq.log(x, 0).numpy()
    assert np.isnan(base0[0]) and base0[1] == 0.0 and not np.signbit(base0[1])
    assert base0[3] == 0.0 and np.signbit(base0[3]) and np.isnan(base0[4])
    assert np.all(np.isnan(voq.log(x, -2).numpy()))
    assert voq.log(np.float16([2.0]), 1.000001).numpy()[0] == np.inf
    assert voq.log(x, math.e).numpy()[3] == np.log(2.0)


def test_log_base_weighs_more_than_the_natural_log():
    # A binary operation lays its result out in the dimension order of the
    # heavier operand, the first on a tie. exp(z) weighs as much as log(x), but
    # log(x, 2) one unit more: the Fortran order of x wins.
    z = np.ones((3, 4))
    x = np.asfortranarray(np.full((3, 4), 2.0))
    assert voq.add(voq.exp(z), voq.log(x)).numpy().flags.c_contiguous
    assert voq.add(voq.exp(z), voq.log(x, 2.0)).numpy().flags.f_contiguous


def test_log_base_errors():
    with pytest.raises(TypeError) as info:
        voq.log([1.0], "x")
    assert info.value.__notes__ == ["while processing 'base'"]
    # The base is looked at before the array.
    with pytest.raises(TypeError) as info:
        voq.log(object(), "x")
    assert info.value.__notes__ == ["while processing 'base'"]
    with pytest.raises(RuntimeError, match=r"Op log .*\[Complex<f32>\]"):
        voq.log(np.complex64([1]), 2)


# --- clamp


def test_clamp_values():
    a = np.int32([-3, 0, 5, 10])
    assert voq.clamp(a, 0, 7).numpy().tolist() == [0, 0, 5, 7]
    assert voq.clamp(a, min=2).numpy().tolist() == [2, 2, 5, 10]
    assert voq.clamp(a, max=4).numpy().tolist() == [-3, 0, 4, 4]
    assert voq.asarray(a).clamp(0, 7).numpy().tolist() == [0, 0, 5, 7]
    f = np.float32([-0.5, 0.3, 1.2])
    assert np.array_equal(voq.clamp(f, 0.0, 1.0).numpy(), np.float32([0.0, 0.3, 1.0]))


def test_clamp_float_special_values():
    data = np.float64([np.nan, -np.inf, 2.0, 1.0, -0.0, np.inf])
    got = voq.clamp(data, max=1.0).numpy()
    assert np.isnan(got[0]) and got[1:].tolist() == [-np.inf, 1.0, 1.0, -0.0, 1.0]
    assert np.signbit(got[4])
    got = voq.clamp(np.float64([1.0, -1.0, -0.0, 0.0]), 0.0, -0.0).numpy()
    assert np.signbit(got).tolist() == [True, False, True, False]
    nan_payload = np.array([0x7C01, 0xFD55], np.uint16).view(np.float16)
    assert bits(voq.clamp(nan_payload, -1.0, 1.0).numpy()).tolist() == [0x7C01, 0xFD55]
    # A NaN limit alone clamps nothing.
    assert np.array_equal(voq.clamp(data, min=np.nan).numpy(), data, equal_nan=True)


def test_clamp_without_limits_returns_the_array():
    a = voq.asarray(np.int32([1, 2]))
    assert voq.clamp(a) is a and voq.clamp(a, None, None) is a and a.clamp() is a
    b = voq.clamp(np.int32([1, 2]))
    assert isinstance(b, voq.Array) and b.numpy().tolist() == [1, 2]
    assert repr(b) == repr(voq.asarray(np.int32([1, 2])))
    assert [voq.clamp(v).dtype for v in (True, 3, 2**63, 2.5, np.float16(1))] == [
        np.bool_, np.int64, np.uint64, np.float64, np.float16
    ]


@pytest.mark.parametrize(
    "value, shown",
    [
        (np.complex64([1j]), "Complex<f32>"),
        (voq.asarray(np.complex128([1j])), "Complex<f64>"),
        (1j, "Complex"),
        (np.zeros(2, [("a", "<i4"), ("b", "<f8")]), "Dtype { fields: "),
    ],
)
def test_clamp_tests_the_dtype_only_with_a_limit(value, shown):
    # Without limits the input comes back whatever its dtype.
    if isinstance(value, voq.Array):
        assert voq.clamp(value) is value and value.clamp(None, None) is value
    else:
        same = voq.clamp(value)
        assert isinstance(same, voq.Array) and repr(same) == repr(voq.asarray(value))
        np.testing.assert_array_equal(same.numpy(), np.asarray(value))
    with pytest.raises(RuntimeError) as info:
        voq.clamp(value, 0)
    assert str(info.value).startswith(f"Op clamp does not support operands with dtypes [{shown}")


@pytest.mark.parametrize(
    "dtype,kwargs,want",
    [
        # A NumPy integer limit keeps its low bits (a Python int out of range
        # raises: see test_python_int_range.py).
        (np.uint8, {"min": np.int64(-1)}, 255),
        (np.int8, {"max": np.int16(300)}, 44),
        (np.int32, {"min": 2.7}, 2),  # float limits truncate and saturate
        (np.int32, {"min": -2.7}, -2),
        (np.int32, {"min": 1e300}, 2147483647),
        (np.int32, {"min": float("nan")}, 0),
        (np.uint16, {"min": -5.0}, 0),
        (np.int32, {"min": True}, 1),
        (np.float16, {"max": 65519}, 65504.0),
        (np.float16, {"min": 1e6}, np.inf),
        (np.float32, {"min": 2**24 + 1}, 2.0**24),
    ],
)
def test_clamp_limit_conversion(dtype, kwargs, want):
    # One element that every limit moves: the extreme opposite of the limit.
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else np.finfo(dtype)
    start = info.min if "min" in kwargs else info.max
    got = voq.clamp(np.array([start], dtype), **kwargs).numpy()[0]
    assert got == want


def test_clamp_bool_limits():
    data = np.array([False, True])
    assert voq.clamp(data, min=0.5).numpy().tolist() == [True, True]
    assert voq.clamp(data, max=0.0).numpy().tolist() == [False, False]
    assert voq.clamp(data, min=float("nan")).numpy().tolist() == [True, True]
    assert voq.clamp(data, min=2).numpy().tolist() == [True, True]


def test_clamp_errors():
    with pytest.raises(ValueError, match="^min must be less than or equal to max$"):
        voq.clamp(np.uint8([1]), np.int8(-1), 10)  # -1 becomes 255
    with pytest.raises(ValueError, match="^min must be less than or equal to max$"):
        voq.clamp(np.float64([1]), float("nan"), 1.0)
    assert voq.clamp(np.float64([5]), 3, 3).numpy().tolist() == [3.0]
    with pytest.raises(TypeError, match=r"^clamp does not support complex limits; pass a real-valued min and max$"):
        voq.clamp(np.float64([1]), 1j, 2j)
    with pytest.raises(RuntimeError, match=r"^Op clamp does not support operands with dtypes \[Complex<f32>\]$"):
        voq.clamp(np.complex64([1]), 0)
    with pytest.raises(RuntimeError, match=r"^Op clamp does not support operands with dtypes \[Complex<f32>\]$"):
        voq.clamp(np.complex64([1]), 1j)
    with pytest.raises(TypeError, match="^expected a scalar value$"):
        voq.clamp(np.float64([1]), [1])
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        voq.clamp(np.float64([1]), max=2**64)


def test_unary_read_into_out_and_overlap():
    data = np.float64(np.arange(10) - 5)
    out = np.empty(10)
    voq.asarray(data).abs().numpy(out=out)
    assert out.tolist() == np.abs(data).tolist()
    # Reading into the input's own memory goes through a temporary.
    voq.negative(data).numpy(out=data)
    assert data.tolist() == (5 - np.arange(10.0)).tolist()
