"""The reductions: results against NumPy over random shapes, dims, dtypes and
storages, the argument rules and their texts, the empty-dimension rules and
the sound results where plain formulas would fail."""

import io
import math
import warnings

import numpy as np
import pytest

import voq
from support import SCALAR_DTYPES, check_reads_decode_at_most, elements_folded

MULTI = ["sum", "product", "mean", "var", "std", "max", "min", "all", "any"]
COMPLEX = {np.dtype("c8"), np.dtype("c16")}


def accepts(op, dtype):
    if op == "product":
        return dtype != np.bool_
    if op in ("max", "min", "argmax", "argmin"):
        return dtype not in COMPLEX
    return True


def out_dtype(op, dtype):
    kind = dtype.kind
    if op in ("sum", "product"):
        return {"b": np.dtype("u8"), "u": np.dtype("u8"), "i": np.dtype("i8")}.get(kind, dtype)
    if op == "mean":
        return np.dtype("f8") if kind in "biu" else dtype
    if op in ("var", "std"):
        if kind in "biu":
            return np.dtype("f8")
        return {"c8": np.dtype("f4"), "c16": np.dtype("f8")}.get(dtype.str[1:], dtype)
    if op in ("argmax", "argmin"):
        return np.dtype("u8")
    if op in ("all", "any"):
        return np.dtype("?")
    return dtype


def random_values(rng, shape, dtype, op):
    """Values whose sums and products are exact in every order where the
    comparison is exact: small integers, and only +-1 for float products."""
    if dtype == np.bool_:
        return rng.integers(0, 2, size=shape).astype(dtype)
    if op == "product" and dtype.kind in "fc":
        data = rng.choice([-1.0, 1.0], size=shape)
    elif dtype.kind == "u":
        data = rng.integers(0, 50, size=shape)
    elif dtype.kind == "i":
        data = rng.integers(-50, 50, size=shape)
    elif dtype == np.float16:
        data = rng.integers(-2, 3, size=shape)
    else:
        data = rng.integers(-1000, 1000, size=shape) / 8.0
    if dtype.kind == "c":
        data = data + 1j * (rng.integers(-1000, 1000, size=shape) / 8.0 if op != "product" else 0)
    return np.asarray(data).astype(dtype)


def voq_source(rng, data):
    """The data behind one of the storages: Plain (C, Fortran or strided),
    Compact with small blocks, an archive, a view chain or a cast."""
    kind = rng.integers(0, 7)
    if kind == 1 and data.ndim:
        return voq.asarray(np.asfortranarray(data))
    if kind == 2 and data.ndim and data.shape[-1]:
        wide = np.repeat(data, 2, axis=-1)
        return voq.asarray(wide[..., ::2])
    if kind == 3 and data.size:
        block = [max(1, min(e, int(rng.integers(1, 5)))) for e in data.shape]
        return voq.compact(data, params={"block_shape": block, "read_size": 64})
    if kind == 4 and data.size:
        buffer = io.BytesIO()
        voq.write_array(data, buffer)
        buffer.seek(0)
        return voq.read_array(buffer)
    if kind == 5 and data.ndim >= 2:
        # A view chain: flip the data, then flip it back through the view.
        return voq.flip(voq.asarray(np.flip(data, 0).copy()), 0)
    if kind == 6:
        # An elementwise chain: a lazy cast from a wider dtype that holds the
        # same values.
        wide = np.complex128 if data.dtype.kind == "c" else np.float64
        return voq.cast(data.astype(wide), data.dtype)
    return voq.asarray(data)


def numpy_reduce(op, data, dims, keepdim, ddof):
    axis = tuple(dims)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if op == "sum":
            return np.sum(data, axis=axis, keepdims=keepdim, dtype=out_dtype(op, data.dtype))
        if op == "product":
            return np.prod(data, axis=axis, keepdims=keepdim, dtype=out_dtype(op, data.dtype))
        if op == "mean":
            wide = data.astype(np.complex128 if data.dtype.kind == "c" else np.float64)
            return np.mean(wide, axis=axis, keepdims=keepdim).astype(out_dtype(op, data.dtype))
        if op in ("var", "std"):
            wide = data.astype(np.complex128 if data.dtype.kind == "c" else np.float64)
            fn = np.var if op == "var" else np.std
            n = int(np.prod([data.shape[d] for d in dims], dtype=np.int64))
            result = np.asarray(fn(wide, axis=axis, keepdims=keepdim, ddof=ddof))
            if n - ddof <= 0:
                result = np.full(result.shape, np.nan)
            return result.astype(out_dtype(op, data.dtype))
        if op in ("max", "min"):
            fn = np.max if op == "max" else np.min
            return np.asarray(fn(data, axis=axis, keepdims=keepdim))
        if op in ("argmax", "argmin"):
            fn = np.argmax if op == "argmax" else np.argmin
            return np.asarray(fn(data, axis=dims[0], keepdims=keepdim)).astype(np.uint64)
        fn = np.all if op == "all" else np.any
        return np.asarray(fn(data, axis=axis, keepdims=keepdim))


def assert_matches(got, want, op, note):
    assert got.shape == want.shape and got.dtype == want.dtype, note
    # The test data make sums and products exact in any order; means and
    # variances differ from NumPy's in summation order by design.
    if op not in ("mean", "var", "std"):
        np.testing.assert_array_equal(got, want, err_msg=note)
        return
    width = want.dtype.itemsize // (2 if want.dtype.kind == "c" else 1)
    rtol = {2: 1e-2, 4: 1e-5, 8: 1e-12}[width]
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * 1e-3, err_msg=note)


def random_region(rng, shape):
    index = []
    for extent in shape:
        begin = int(rng.integers(0, extent + 1))
        end = int(rng.integers(begin, extent + 1))
        index.append(slice(begin, end))
    return tuple(index)


@pytest.mark.parametrize("dtype", SCALAR_DTYPES, ids=str)
def test_random_reductions_match_numpy(dtype):
    rng = np.random.default_rng(1800 + SCALAR_DTYPES.index(dtype))
    for case in range(25):
        ndim = int(rng.integers(0, 7))
        limit = {0: 1, 1: 300, 2: 40, 3: 12}.get(ndim, 6)
        shape = tuple(int(rng.integers(1 if case % 6 else 0, limit + 1)) for _ in range(ndim))
        for op in MULTI + ["argmax", "argmin"]:
            if not accepts(op, dtype):
                continue
            data = random_values(rng, shape, dtype, op)
            array = voq_source(rng, data)
            keepdim = bool(rng.integers(0, 2))
            ddof = float(rng.choice([0.0, 1.0, 0.5])) if op in ("var", "std") else 0.0
            if op in ("argmax", "argmin"):
                if ndim == 0:
                    continue
                dims = [int(rng.integers(0, ndim))]
                call_dim = dims[0] - ndim if rng.integers(0, 2) else dims[0]
            elif rng.integers(0, 4) == 0:
                dims, call_dim = list(range(ndim)), None
            else:
                dims = sorted(int(d) for d in rng.permutation(ndim)[: rng.integers(0, ndim + 1)])
                call_dim = tuple(int(d) - ndim if rng.integers(0, 2) else int(d) for d in dims)
            kwargs = {"keepdim": keepdim}
            if op in ("var", "std"):
                kwargs["ddof"] = ddof
            note = f"{op} {dtype} {shape} dims {dims} keepdim {keepdim} ddof {ddof}"
            empty = any(shape[d] == 0 for d in dims)
            if empty and op not in ("sum", "product", "all", "any"):
                with pytest.raises(RuntimeError, match="reduction on empty dimension"):
                    getattr(voq, op)(array, call_dim, **kwargs)
                continue
            method = "prod" if op == "product" else op
            if rng.integers(0, 2):
                result = getattr(array, method)(call_dim, **kwargs)
            else:
                result = getattr(voq, op)(array, dim=call_dim, **kwargs)
            want = numpy_reduce(op, data, dims, keepdim, ddof)
            assert result.dtype == out_dtype(op, dtype), note
            assert_matches(result.numpy(), want, op, note)
            for _ in range(2):
                index = random_region(rng, want.shape)
                assert_matches(result.numpy(index), want[index], op, f"{note} {index}")
                out = np.empty(want[index].shape, want.dtype, order="F" if case % 2 else "C")
                assert result.numpy(index, out=out) is out
                assert_matches(out, want[index], op, f"{note} {index} out")


def test_large_float_reductions_stay_close_to_numpy():
    rng = np.random.default_rng(7)
    for dtype, rtol in ((np.float64, 1e-12), (np.float32, 1e-5)):
        data = rng.standard_normal((300, 70, 9)).astype(dtype)
        array = voq.compact(data, params={"block_shape": [17, 5, 9], "read_size": 4096})
        for dims in ((0,), (1,), (0, 2), None):
            axis = dims if dims is not None else (0, 1, 2)
            wide = data.astype(np.float64)
            np.testing.assert_allclose(voq.sum(array, dims).numpy(), wide.sum(axis), rtol=rtol,
                                       atol=rtol * 10)
            np.testing.assert_allclose(voq.mean(array, dims).numpy(), wide.mean(axis),
                                       rtol=rtol, atol=rtol)
            np.testing.assert_allclose(voq.var(array, dims).numpy(), wide.var(axis), rtol=rtol)
            np.testing.assert_array_equal(voq.max(array, dims).numpy(), data.max(axis))
        np.testing.assert_array_equal(array.argmin(1).numpy(), data.argmin(1))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a: voq.sum(a, dim=(0, -2)), RuntimeError, "duplicate dim 0"),
        (lambda a: voq.sum(a, dim=(0,) * 9), ValueError,
         "Number of dimensions 9 exceeds the maximum supported 8"),
        (lambda a: voq.sum(a, dim=5), ValueError,
         "dim 5 is out of bounds for array of dimension 2"),
        (lambda a: voq.mean(a, dim=-3), ValueError,
         "dim -3 is out of bounds for array of dimension 2"),
        (lambda a: voq.sum(a, dim=[0, 1]), TypeError, "expected an int, or a tuple of ints, got list"),
        (lambda a: voq.sum(a, dim=1.0), TypeError, "expected an int, or a tuple of ints, got float"),
        (lambda a: voq.sum(a, dim=2**40), OverflowError, None),
        (lambda a: voq.sum(a, keepdim=1), TypeError, None),
        (lambda a: voq.sum(a, keepdim=None), TypeError, None),
        (lambda a: voq.var(a, ddof=None), TypeError, None),
        (lambda a: voq.argmax(a), ValueError, "dim must be specified for arrays with ndim != 1"),
        (lambda a: voq.argmax(a, dim=(0,)), TypeError, None),
        (lambda a: voq.product(a.astype(bool)), RuntimeError,
         r"Op product does not support operands with dtypes \[bool\]"),
        (lambda a: voq.asarray(a.astype(bool)).prod(), RuntimeError, "Op product does not"),
        (lambda a: voq.max(a.astype(np.complex64)), RuntimeError,
         r"Op max does not support operands with dtypes \[Complex<f32>\]"),
        (lambda a: voq.all(np.zeros(2, dtype=[("x", "i4")])), RuntimeError, "Op all does not"),
    ],
)
def test_argument_rules(call, error, message):
    with pytest.raises(error, match=message):
        call(np.zeros((2, 3), np.int32))


def test_argument_notes_and_accepted_forms():
    a = np.arange(6, dtype=np.int32).reshape(2, 3)
    with pytest.raises(TypeError) as info:
        voq.sum(a, dim=[0])
    assert info.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(TypeError) as info:
        voq.sum(a, keepdim=None)
    assert info.value.__notes__ == ["while processing 'keepdim'"]
    total = voq.sum(a)
    assert total.shape == () and total.dtype == np.int64 and total.item() == 15
    assert voq.sum(a, dim=-1).numpy().tolist() == [3, 12]
    assert voq.sum(a, dim=()).shape == (2, 3) and voq.sum(a, dim=()).dtype == np.int64
    assert voq.sum(a, dim=(), keepdim=True).shape == (2, 3)
    assert voq.sum(np.zeros((4, 5, 6)), dim=(2, 0), keepdim=True).shape == (1, 5, 1)
    assert voq.sum(np.zeros((4, 5, 6)), keepdim=np.True_).shape == (1, 1, 1)
    assert voq.sum(np.float32(2.5)).shape == ()
    assert voq.var(a, ddof=1).item() == pytest.approx(3.5)
    assert voq.sum([[1, 2], [3, 4]]).item() == 10
    assert voq.argmax(np.array([1, 3, 2])).item() == 1
    assert voq.argmax(np.array([1, 3, 2]), keepdim=True).shape == (1,)
    with pytest.raises(ValueError, match="dim must be specified"):
        voq.argmax(np.float64(1.0))
    with pytest.raises(ValueError, match="dim 0 is out of bounds for array of dimension 0"):
        voq.argmax(np.float64(1.0), dim=0)
    assert voq.all(np.array([1, 2], np.int16)).dtype == np.bool_
    assert voq.sum(voq.asarray(a), dim=np.int64(0)).numpy().tolist() == [3, 5, 7]


def test_empty_reductions_fill_and_refuse():
    empty = np.zeros((3, 0))
    assert np.signbit(voq.sum(empty, dim=1).numpy()).all()  # -0.0, unlike NumPy's +0.0
    assert voq.product(empty, dim=1).numpy().tolist() == [1.0] * 3
    assert voq.sum(empty.astype(np.int8), dim=1).numpy().tolist() == [0] * 3
    assert voq.all(empty, dim=1).numpy().tolist() == [True] * 3
    assert voq.any(empty, dim=1).numpy().tolist() == [False] * 3
    complex_sum = voq.sum(empty.astype(np.complex128), dim=1).numpy()
    assert np.signbit(complex_sum.real).all() and not np.signbit(complex_sum.imag).any()
    # A kept dim of extent 0 is no error for any reduction.
    assert voq.max(empty, dim=0).shape == (0,)
    for op in ("mean", "var", "std", "max", "min"):
        with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
            getattr(voq, op)(empty, dim=1)
    with pytest.raises(RuntimeError, match="reduction on empty dimension"):
        voq.argmin(empty, dim=1)
    # Duplicates are found before empty dims.
    with pytest.raises(RuntimeError, match="duplicate dim 1"):
        voq.mean(empty, dim=(1, 1))


def test_variance_nan_patterns_and_negative_ddof():
    x = np.array([1.0, 2.0, 4.0])
    for dtype, nan_bits, view in ((np.float64, 0x7FF8000000000000, np.uint64),
                                  (np.float32, 0x7FC00000, np.uint32),
                                  (np.float16, 0x7E00, np.uint16)):
        for ddof in (3, 4.5):
            for op in (voq.var, voq.std):
                got = op(x.astype(dtype), ddof=ddof).numpy()
                assert got.view(view) == nan_bits
    assert voq.var(x, ddof=-1).item() == pytest.approx(np.var(x) * 3 / 4)
    assert voq.var(np.zeros((2, 0)), dim=0).shape == (0,)


def test_sound_results_where_plain_formulas_fail():
    # 64-bit integer means hold the true 128-bit total.
    assert voq.mean(np.array([2**62, 2**62], np.int64)).item() == 2.0**62
    assert voq.mean(np.array([2**63, 2**63], np.uint64)).item() == 2.0**63
    # f16 mean over 65520 or more elements: neither sum nor count is infinite.
    x = np.zeros(70000, np.float16)
    x[0] = 1024
    assert voq.mean(x).item() == np.float16(1024 / 70000)
    # The f16 sum keeps its f16 accumulation, which overflows.
    assert voq.sum(np.ones(2**16, np.float16)).item() == np.inf
    # f16 std of a variance beyond f16 is rooted before rounding.
    assert voq.std(np.array([65504, -65504], np.float16)).item() == 65504
    assert np.isinf(voq.var(np.array([65504, -65504], np.float16)).item())
    # A complex mean whose x * n overflows is divided directly.
    c = np.array([3e38 + 1j, -2e38 + 1j, 1j, 1j], np.complex64)
    got = voq.mean(c).item()
    assert np.isfinite(got.real) and got.imag == 1.0
    assert got.real == (np.float32(3e38) + np.float32(-2e38)) / np.float32(4)


PHOTO = np.tile(np.arange(256, dtype=np.uint8), (512, 2))


@pytest.mark.parametrize(
    "make, dim",
    [
        (lambda: voq.asarray(PHOTO) / 255.0, None),  # u8 / float is f16
        (lambda: voq.asarray(PHOTO) / 255.0, 1),
        (lambda: np.ones(2**16, np.float16), None),
        (lambda: np.full((1024, 3), 0.45, np.float16), 0),
        (lambda: voq.compact(np.full((1024, 3), 0.45, np.float16),
                             params={"block_shape": [100, 2]}), 0),
        (lambda: np.full((3, 5000), 0.45, np.float16)[:, ::2], 1),
        (lambda: np.full(40000, 60000, np.float16), None),
    ],
)
def test_f16_mean_is_within_one_step_of_the_exact_mean(make, dim):
    # The sum accumulates in f32 and the quotient is rounded to f16 once.
    x = make()
    exact = np.asarray(voq.asarray(x).numpy(), np.float64).mean(axis=dim)
    got = voq.mean(x, dim=dim).numpy()
    assert got.dtype == np.float16 and np.isfinite(got).all()
    step = np.spacing(np.abs(exact).astype(np.float16)).astype(np.float64)
    assert (np.abs(got.astype(np.float64) - exact) <= step).all()


def test_out_overlapping_a_plain_input_reads_through_a_temporary():
    data = np.arange(20, dtype=np.float64)
    want = data.reshape(4, 5).sum(axis=1)
    total = voq.sum(data.reshape(4, 5), dim=1)
    out = data[:4]
    total.numpy(out=out)
    np.testing.assert_array_equal(out, want)


def test_repr_shows_all_but_not_any():
    a = np.array([True, False])
    assert "All<" in repr(voq.all(a))
    assert "Any" not in repr(voq.any(a))
    assert repr(voq.sum(a)).count("Sum<") == 1


def folded_by(read):
    before = elements_folded()
    result = read()
    return elements_folded() - before, result


PARTIAL_READS = [
    # (name, chain of a compact (rows, 2048) x, read, most elements a read folds)
    ("row of x - mean(x, 1)", lambda x: x - voq.mean(x, dim=1, keepdim=True),
     lambda y, r: y[r // 2], lambda r: 2048),
    ("64-row band of x - mean(x, 1)", lambda x: x - voq.mean(x, dim=1, keepdim=True),
     lambda y, r: y[r // 2:r // 2 + 64], lambda r: 64 * 2048),
    ("row of var(x, 1) * 2 + x", lambda x: voq.var(x, 1, keepdim=True) * 2 + x,
     lambda y, r: y[r // 2], lambda r: 2048),
    ("row of a broadcast of max(x, 1)",
     lambda x: voq.broadcast(voq.max(x, 1, keepdim=True), (x.shape[0], 8192)),
     lambda y, r: y[r // 2], lambda r: 2048),
    ("column of x - mean(x, 0)", lambda x: x - voq.mean(x, 0, keepdim=True),
     lambda y, r: y[:, 5], lambda r: r),
]


@pytest.mark.parametrize("rows", [128, 2048])
@pytest.mark.parametrize("name,chain,read,bound", PARTIAL_READS, ids=[c[0] for c in PARTIAL_READS])
def test_a_partial_read_folds_only_the_part_of_a_reduction_it_needs(name, chain, read, bound,
                                                                    rows):
    data = np.random.default_rng(rows).standard_normal((rows, 2048))
    y = chain(voq.compact(data, params={"block_shape": [rows, 8]} if "column" in name else None))
    folded, got = folded_by(lambda: read(y, rows))
    assert folded <= bound(rows)
    np.testing.assert_array_equal(got, read(y.numpy(), rows))


def test_a_read_band_by_band_folds_the_input_once():
    for rows in (1024, 4096):
        x = voq.compact(np.random.default_rng(rows).standard_normal((rows, 1024)))
        y = x - voq.mean(x, dim=1, keepdim=True)
        folded, _ = folded_by(lambda: [y[i:i + 64] for i in range(0, rows, 64)])
        assert folded == rows * 1024
        # A whole read of a reduction, cut into pieces, folds its input once.
        folded, _ = folded_by(y.numpy)
        assert folded == rows * 1024


def region_cases():
    """(name, array with reductions) whose regions are read against a whole read."""
    rng = np.random.default_rng(7)
    x = rng.standard_normal((170, 8))
    yield "sum(0) of (170, 8)", voq.asarray(x).sum(0)
    y = rng.standard_normal((64, 3, 50))
    yield "sum(0) of a permute + 1", (voq.permute_dims(voq.asarray(y), [2, 0, 1]) + 1.0).sum(0)
    c = voq.compact(rng.standard_normal((8, 4, 20, 48)))
    yield "compact sum over (1, 2)", c.sum((1, 2))
    yield "compact var over (0, 3)", c.var((0, 3))
    z = rng.standard_normal((96, 300)).astype(np.float32)
    for order in ("C", "F"):
        a = voq.asarray(np.asarray(z, order=order))
        yield f"{order} standardisation", (a - a.mean(1, keepdim=True)) / a.std(1, keepdim=True)
        yield f"{order} f32 sum(0)", a.sum(0)
        yield f"{order} f32 mean(1)", a.mean(1)
    f = voq.asarray(np.asfortranarray(rng.standard_normal((6, 40, 30))))
    yield "Fortran sum over (0, 2)", f.sum((0, 2))
    yield "Fortran var over (1, 2)", f.var((1, 2))
    # Reduced dims apart from each other, an elementwise node between the
    # input and the reduction: a region's read may lay the node's output
    # out in another order than a whole read does.
    g = np.asfortranarray(rng.standard_normal((7, 4, 7, 6)))
    for order, data in (("Fortran", g), ("transposed", np.ascontiguousarray(g.T).T),
                        ("permuted", np.ascontiguousarray(g.transpose(2, 0, 3, 1)).transpose(1, 3, 0, 2))):
        a = voq.asarray(data)
        yield f"{order} sum of + 0 over (0, 1, 3)", voq.sum(a + 0.0, dim=(0, 1, 3))
        yield f"{order} centred sum over (1, 3)", voq.sum(a - voq.mean(a, (0, 3), keepdim=True),
                                                          dim=(1, 3))
        yield f"{order} var of clamp over (0, 1, 3)", voq.var(voq.clamp(a, -3, 5), dim=(0, 1, 3))
    t = voq.permute_dims(voq.compact(rng.standard_normal((6, 7, 4, 7))), [3, 2, 0, 1])
    yield "compact permuted sum of * 2 over (0, 2)", voq.sum(t * 2.0, dim=(0, 2))


@pytest.mark.parametrize("name,array", list(region_cases()), ids=[c[0] for c in region_cases()])
def test_every_region_holds_the_bits_of_a_whole_read(name, array):
    # One value per element: the read blocks along a reduction's reduced
    # dims and the order of its folds follow from its input alone, never from
    # the region read, so a region is never summed in other groups than the
    # whole array is.
    whole = array.numpy()
    rng = np.random.default_rng(len(name))
    for _ in range(20):
        index = []
        for extent in array.shape:
            begin = int(rng.integers(0, extent))
            index.append(slice(begin, begin + int(rng.integers(1, extent - begin + 1))))
        got = np.asarray(array[tuple(index)])
        assert got.tobytes() == np.ascontiguousarray(whole[tuple(index)]).tobytes()
        point = tuple(int(rng.integers(0, extent)) for extent in array.shape)
        assert np.asarray(array[point]).tobytes() == whole[point].tobytes()


@pytest.mark.parametrize("dtype,shape,dims", [("f4", (3, 4096, 256), None),
                                              ("f4", (3, 512, 600), (1, 2)),
                                              ("f8", (2, 512, 600), None)])
def test_a_fortran_ordered_input_sums_as_accurately_as_a_c_ordered_one(dtype, shape, dims):
    data = np.random.default_rng(5).uniform(0.5, 1.5, shape).astype(dtype)
    exact = data.astype(np.float64).sum(axis=dims) if dtype == "f4" else None
    errors = []
    for order in ("C", "F"):
        got = voq.asarray(np.asarray(data, order=order)).sum(dims).numpy()
        if dtype == "f4":
            errors.append(np.max(np.abs(got - exact) / exact))
        else:
            true = math.fsum(data.ravel().tolist())  # correctly rounded
            errors.append(abs(float(got) - true) / np.spacing(true))
    c_error, f_error = errors
    # Within twice the C-ordered error, give or take a rounding of the result.
    unit = np.finfo(dtype).eps if dtype == "f4" else 1.0
    assert f_error <= 2 * c_error + 4 * unit


@pytest.mark.parametrize("block", [[16, 512, 8], [1, 512, 1024]])
def test_reductions_over_blocks_that_span_a_dim_decode_each_block_once(block):
    # Sums over the planes, or the rows, of two 64 MiB arrays whose blocks
    # span every plane and row and a few columns, or one whole plane each,
    # read whole, reduced again or compressed: a fold two planes a band,
    # pieces as large as any other read's, planned bands of a few rows, or
    # chunks of a few rows of a plane would each take a sliver of every
    # block and decode them all again at each step (13,020 decodes of 256
    # blocks, 557 of 32, where each is decoded once or twice).
    rng = np.random.default_rng(11)
    shape = (16, 512, 1024)
    blocks = 2 * (shape[0] // block[0]) * (shape[2] // block[2])
    d1, d2 = rng.random(shape), rng.random(shape)
    a1, a2 = (voq.compact(d, params={"block_shape": block}) for d in (d1, d2))
    for lazy, want, dims in ((a1 * a2 + a1, d1 * d2 + d1, (0, 1)), (a1 * 2 + a2, d1 * 2 + d2, (0,))):
        for dim in dims:
            g, g_want = voq.sum(lazy, dim=dim), want.sum(axis=dim)
            reads = [
                (g.numpy, g_want),
                (lambda: voq.sum(g).item(), g_want.sum()),
                (lambda: voq.sum(g, dim=1).numpy(), g_want.sum(axis=1)),
                (lambda: voq.compact(g), g_want),
            ]
            check_reads_decode_at_most(reads, blocks * 3 // 2 + 2, rtol=1e-9)


def test_sums_over_planes_of_transposed_planes_decode_each_block_once():
    # A sum over the planes of each plane's transpose times a plane, in
    # blocks of one plane: chunks of a few columns of accumulators would
    # each take a sliver of every plane's blocks (145 decodes of 16 blocks).
    rng = np.random.default_rng(12)
    shape = (8, 1024, 1024)
    d1, d2 = rng.random(shape), rng.random(shape)
    a1, a2 = (voq.compact(d, params={"block_shape": [1, 1024, 1024]}) for d in (d1, d2))
    g = voq.sum(voq.permute_dims(a1, (0, 2, 1)) * a2 + a2, dim=0)
    g_want = (d1.transpose(0, 2, 1) * d2 + d2).sum(axis=0)
    reads = [(g.numpy, g_want), (lambda: voq.sum(g).item(), g_want.sum()),
             (lambda: voq.compact(g), g_want)]
    check_reads_decode_at_most(reads, 16 * 3 // 2 + 2, rtol=1e-9)


def test_sums_of_a_transposed_half_centred_array_decode_each_block_once():
    # Rows of 64 MiB of data in bands of whole rows, moved half way to their
    # column means and summed through a transpose: its walk waits on the
    # bands (32), just what the cache keeps; counting the block a step
    # decodes beside them against the cache read every band twice.
    data = np.random.default_rng(14).random((2048, 4096))
    a = voq.compact(data, params={"block_shape": [64, 4096]})
    g = voq.sum(voq.permute_dims(a - voq.mean(a, dim=0, keepdim=True) * 0.5, (1, 0)), dim=0)
    want = (data - data.mean(axis=0, keepdims=True) * 0.5).T.sum(axis=0)
    check_reads_decode_at_most([(lambda: voq.sum(g).item(), want.sum()), (g.numpy, want)],
                               32 + 2, rtol=1e-9)


def test_sums_waiting_on_just_what_the_cache_keeps_decode_each_block_once():
    # The planes' keepdim mean times the planes, in strips of every plane
    # and row, summed over the planes or whole: the walk waits on just the
    # 64 MiB the cache keeps and let one block go at every step (224
    # decodes of 128), and cutting the sums' rows in two for a core's cache
    # read every strip once for each half (710).
    rng = np.random.default_rng(13)
    shape = (64, 256, 512)
    d1, d2 = rng.random(shape), rng.random(shape)
    a1, a2 = (voq.compact(d, params={"block_shape": [64, 256, 8]}) for d in (d1, d2))
    g = voq.mean(a1 * a2 + a1, dim=0, keepdim=True) * a1
    g_want = (d1 * d2 + d1).mean(axis=0, keepdims=True) * d1
    reads = [(lambda: voq.sum(g, dim=0).numpy(), g_want.sum(axis=0)),
             (lambda: voq.sum(g).item(), g_want.sum())]
    check_reads_decode_at_most(reads, 128 * 3 // 2 + 2, rtol=1e-9)


@pytest.mark.parametrize("shape", [(16, 362, 362), (16, 600, 600)])
def test_reductions_over_planes_of_a_product_of_planes_decode_each_block_once(shape):
    # Two arrays in blocks of one plane, multiplied and reduced over the
    # planes: chunks of part of each plane take a part of every block, and
    # with the blocks twice what the read keeps, the next chunk decoded
    # many again (49 and 209 decodes of 32).
    rng = np.random.default_rng(15)
    d1, d2 = rng.random(shape), rng.random(shape)
    block = [1, *shape[1:]]
    a1, a2 = (voq.compact(d, params={"block_shape": block}) for d in (d1, d2))
    reads = [(voq.max(a1 * a2, dim=0).numpy, (d1 * d2).max(axis=0)),
             (lambda: voq.compact(voq.sum(a1 * a2, dim=0)), (d1 * d2).sum(axis=0))]
    check_reads_decode_at_most(reads, 2 * shape[0] + 2, rtol=1e-12)
