"""Pieces the tests share: dtype tables, random sources and the harness that
checks random chains of lazy views against NumPy."""

import textwrap

import numpy as np

import voq

# Source that child-process tests put before their own: every road that reads
# an array whole (`ROADS`, each a function of the array), the archive road
# through a file in a temporary folder that it leaves empty.
CHILD_ROADS = textwrap.dedent(
    """
    import os, tempfile
    import voq

    folder = tempfile.mkdtemp()
    def write_and_read_back(x):
        path = os.path.join(folder, "a.voq")
        voq.write_array(x, path)
        try:
            return voq.read_array(path).numpy()
        finally:
            os.unlink(path)

    ROADS = {
        "numpy": lambda x: x.numpy(),
        "index": lambda x: x[1:3],
        "compact": lambda x: voq.compact(x).numpy(),
        "write_array": write_and_read_back,
        "reduction item": lambda x: voq.sum(x).item(),
    }
    """
)

# Every scalar dtype, by kind and then by size.
SCALAR_DTYPES = [np.dtype(c) for c in "? i1 i2 i4 i8 u1 u2 u4 u8 f2 f4 f8 c8 c16".split()]

STRUCT12 = np.dtype([("a", "<i4"), ("b", "<f4"), ("c", "<u2")], align=True)
STRUCT16 = np.dtype([("a", "<i4"), ("b", "<f8")], align=True)
STRUCT24 = np.dtype([("x", "<i4"), ("y", "<f8"), ("z", "u1")], align=True)
PACKED9 = np.dtype([("x", "u1"), ("y", "<i8")])  # alignment 1


def blocks_decoded():
    """The blocks the module's reads have decoded so far."""
    import ctypes

    counter = ctypes.CDLL(voq.__file__).voq_blocks_decoded
    counter.restype = ctypes.c_uint64
    return counter()


def check_reads_decode_at_most(reads, most, rtol):
    """Runs each (read, expected) pair: the read decodes at most `most`
    blocks and gives `expected` (an array it returns is read back first)."""
    for read, expected in reads:
        before = blocks_decoded()
        got = read()
        assert blocks_decoded() - before <= most
        got = got.numpy() if isinstance(got, voq.Array) else got
        np.testing.assert_allclose(got, expected, rtol=rtol)


def elements_folded():
    """Input elements the reductions have folded since the module loaded."""
    import ctypes

    counter = ctypes.CDLL(voq.__file__).voq_reduction_elements_folded
    counter.restype = ctypes.c_uint64
    return counter()


def random_data(rng, shape, dtype):
    """Small random integers in `dtype` (in every field of a struct)."""
    dtype = np.dtype(dtype)
    if dtype.names:
        data = np.zeros(shape, dtype)
        for name in dtype.names:
            data[name] = rng.integers(0, 100, size=shape)
        return data
    return rng.integers(0, 100, size=shape).astype(dtype)


def random_source(rng, shape, dtype, scalars=False):
    """A voq array over random data, and the data: C or Fortran order, a
    strided or broadcast NumPy view, a compact array or, with `scalars`, now
    and then a NumPy scalar."""
    data = random_data(rng, shape, dtype)
    kind = rng.integers(0, 6 if scalars else 5)
    if kind == 1 and data.ndim:  # (NumPy makes a 0-d array 1-d here)
        data = np.asfortranarray(data)
    elif kind == 2 and data.ndim and data.shape[-1]:
        wide = random_data(rng, (*shape[:-1], 2 * shape[-1]), dtype)
        data = wide[..., ::2]
    elif kind == 3 and data.ndim and data.shape[0]:
        data = np.broadcast_to(data[:1], data.shape)
    elif kind == 4:
        block = [max(1, min(e, int(rng.integers(1, 4)))) for e in shape]
        return voq.compact(data, params={"block_shape": block, "read_size": 64}), data
    elif kind == 5 and data.ndim == 0 and not data.dtype.names:
        return voq.asarray(data[()]), data  # a NumPy scalar becomes a Scalar storage
    return voq.asarray(data), data


def small_block_compact(rng, shape, dtype):
    """A compact array over random data whose blocks are small against its
    rows (1 to 7 items per dimension, so a row spans many blocks), read in
    small pieces, and the data."""
    data = random_data(rng, shape, dtype)
    block = [max(1, min(e, int(rng.integers(1, 8)))) for e in shape]
    read_size = int(rng.choice([64, 512, 4096]))
    return voq.compact(data, params={"block_shape": block, "read_size": read_size}), data


def random_shape(rng, case, min_ndim, extent_limit, empty_every):
    """Up to 4 dims, or up to 8 (with smaller extents) every tenth case;
    extents below `extent_limit`, and 0 among them only every
    `empty_every`-th case."""
    ndim = int(rng.integers(min_ndim, 9)) if case % 10 == 0 else int(rng.integers(min_ndim, 5))
    limit = extent_limit - 2 if ndim > 4 else extent_limit
    shape = tuple(int(rng.integers(0, limit)) for _ in range(ndim))
    if case % empty_every:
        shape = tuple(max(e, 1) for e in shape)
    return shape


def random_order_out(rng, shape, dtype):
    """An empty destination in C or Fortran order."""
    return np.empty(shape, dtype, order="F" if rng.integers(0, 2) else "C")


def reversed_out(rng, shape, dtype):
    """An empty destination laid out in reverse dimension order."""
    return np.empty(shape[::-1], dtype=dtype).T


def random_other_shape(rng, shape):
    """A shape that broadcasts against `shape`: some extents 1, some leading
    dims dropped."""
    other = [e if rng.integers(0, 3) else 1 for e in shape]
    return tuple(other[int(rng.integers(0, len(other) + 1)):])


def random_index(rng, shape):
    """A tuple of random (possibly empty) slices, one per dim."""
    index = []
    for extent in shape:
        start = int(rng.integers(0, extent + 1))
        index.append(slice(start, int(rng.integers(start, extent + 1))))
    return tuple(index)


def assert_same(got, expected, note=""):
    assert got.shape == expected.shape and got.dtype == expected.dtype, note
    if expected.dtype.names:
        for name in expected.dtype.names:
            np.testing.assert_array_equal(got[name], expected[name], err_msg=note)
    else:
        np.testing.assert_array_equal(got, expected, err_msg=note)


def check_random_chains(
    rng,
    cases,
    make_source,
    random_op,
    random_index,
    steps=(1, 4),
    reads=3,
    make_out=random_order_out,
):
    """Builds `cases` chains: a source from `make_source(rng, case)`, then a
    number of views in `steps` (`random_op` makes one of a voq array and the
    same of its NumPy twin). Compares a full read of each chain and `reads`
    reads of random sub-regions, each into a new array and into `out`."""
    for case in range(cases):
        array, expected = make_source(rng, case)
        for _ in range(int(rng.integers(*steps))):
            array, expected = random_op(rng, array, expected)
            assert array.shape == expected.shape, (case, repr(array))
        assert array.dtype == expected.dtype, case
        assert_same(array.numpy(), expected, f"case {case}")
        for _ in range(reads):
            index = random_index(rng, expected.shape)
            want = expected[index]
            note = f"case {case} {index}"
            assert_same(array.numpy(index), want, note)
            out = make_out(rng, want.shape, want.dtype)
            assert array.numpy(index, out=out) is out, note
            assert_same(out, want, note)


def compact_read_in_pieces():
    """A compact 48 x 40 source with small blocks and a small read size, so
    that every read of a view over it is cut into many region pieces, and
    its data."""
    data = np.arange(48 * 40, dtype=np.float64).reshape(48, 40)
    return voq.compact(data, params={"block_shape": [5, 7], "read_size": 512}), data


def assert_views_read(views, index_of):
    """Full reads of each (view, NumPy twin), and reads of the sub-region
    `index_of(shape)`."""
    for view, want in views:
        np.testing.assert_array_equal(view.numpy(), want)
        index = index_of(want.shape)
        np.testing.assert_array_equal(view[index], want[index])


def random_index(rng, shape):
    """A random sub-region: one slice per dimension, empty ones included."""
    index = []
    for extent in shape:
        start = int(rng.integers(0, extent + 1))
        index.append(slice(start, int(rng.integers(start, extent + 1))))
    return tuple(index)
