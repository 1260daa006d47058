"""Archives by path and through file-like objects: round trips, several
archives in one file, and the failures of paths, readers and writers."""

import gzip
import io
import os
import pathlib
import pickle
import re
import resource
import signal

import numpy as np
import pytest

import voq

from support import SCALAR_DTYPES, STRUCT16
from test_hostile_archives import EMPTY_FRAME_UNSIZED, huge_block_archive

DTYPES = SCALAR_DTYPES + [STRUCT16]

SMALL_BLOCKS = {"block_shape": (2, 3)}


def sample(dtype, shape=(5, 7)):
    dtype = np.dtype(dtype)
    values = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape) % 11
    if dtype.names:
        out = np.zeros(shape, dtype=dtype)
        out["a"] = values
        out["b"] = values * 0.5
        return out
    if dtype.kind == "c":
        return (values + 1j * (values - 3)).astype(dtype)
    return values.astype(dtype)


def read_back(tmp_path, array, how, validation, params=None):
    """Writes `array` and reads it back by path, memory-mapped or through BytesIO."""
    if how == "bytesio":
        buffer = io.BytesIO()
        voq.write_array(array, buffer, params=params)
        buffer.seek(0)
        return voq.read_array(buffer, validation=validation)
    path = tmp_path / "a.voq"
    voq.write_array(array, path, params=params)
    return voq.read_array(str(path), mmap=how == "mmap", validation=validation)


@pytest.mark.parametrize("how", ["path", "mmap", "bytesio"])
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_round_trip_of_every_dtype(tmp_path, dtype, how):
    data = sample(dtype)
    back = read_back(
        tmp_path, data, how, "minimal" if how == "mmap" else "strict", SMALL_BLOCKS
    )
    assert repr(back).endswith("storage=Compact)")
    assert back.dtype == data.dtype
    np.testing.assert_array_equal(back.numpy(), data)
    np.testing.assert_array_equal(back[1:4, 2:6], data[1:4, 2:6])


@pytest.mark.parametrize("how", ["path", "mmap", "bytesio"])
@pytest.mark.parametrize(
    "data",
    [np.array(7.5), np.zeros((0, 4), dtype=np.int32), np.zeros((3, 0, 2), dtype=np.uint8)],
    ids=["0-d", "empty", "empty-middle"],
)
def test_round_trip_of_0d_and_empty_arrays(tmp_path, data, how):
    back = read_back(tmp_path, data, how, None)
    assert back.shape == data.shape
    np.testing.assert_array_equal(back.numpy(), data)


# Each opens the archive bytes written at `path`, with `len` when it is given.
OPEN_ROADS = {
    "path": lambda path, **len_: voq.read_array(path, **len_),
    "mmap": lambda path, **len_: voq.read_array(path, mmap=True, **len_),
    "bytesio": lambda path, **len_: voq.read_array(io.BytesIO(path.read_bytes()), **len_),
}


@pytest.mark.parametrize("road", OPEN_ROADS.values(), ids=OPEN_ROADS)
@pytest.mark.parametrize("shape", [(0, 3), (4, 0)])
def test_an_empty_array_cut_short_is_refused_on_every_road(tmp_path, shape, road):
    # Its sections are empty and lie at the archive's end, after padding: a
    # source that ends before them is refused, also when `len` claims the
    # bytes cut off.
    buffer = io.BytesIO()
    voq.write_array(np.zeros(shape), buffer)
    whole = buffer.getvalue()
    path = tmp_path / "a.voq"
    path.write_bytes(whole)
    assert road(path).shape == shape
    for cut in (1, 2, 3):
        path.write_bytes(whole[:-cut])
        for len_ in ({}, {"len": len(whole)}):
            with pytest.raises(RuntimeError, match="^section is out of archive bounds$"):
                road(path, **len_)


def test_compact_source_and_python_scalar_round_trip(tmp_path):
    data = sample(np.float64, (40, 30))
    compact = voq.compact(data, params={"block_shape": (8, 8)})
    compact.write_to(pathlib.Path(tmp_path / "c.voq"))
    np.testing.assert_array_equal(voq.read_array(tmp_path / "c.voq").numpy(), data)
    voq.write_array(2.5, tmp_path / "s.voq")
    assert voq.read_array(tmp_path / "s.voq").numpy() == np.float64(2.5)


def test_lazy_array_is_written_block_by_block(tmp_path):
    # A broadcast view (zero strides) is read region by region while writing.
    view = np.broadcast_to(np.arange(300, dtype=np.float32), (200, 300))
    voq.write_array(voq.asarray(view), tmp_path / "l.voq", params={"block_shape": (16, 64)})
    back = voq.read_array(tmp_path / "l.voq")
    np.testing.assert_array_equal(back.numpy(), view)
    # Blocks of identical content compress to far less than the raw data.
    assert os.path.getsize(tmp_path / "l.voq") < view.nbytes // 10


def test_archives_back_to_back_read_by_offset_and_len(tmp_path):
    first, second = sample(np.int16), sample(np.float64, (9, 2)) + 0.25
    path = tmp_path / "two.voq"
    voq.write_array(first, path)
    end = os.path.getsize(path)
    voq.asarray(second).write_to(path, append=True)
    total = os.path.getsize(path)
    for mmap in (False, True):
        a = voq.read_array(path, offset=0, len=end, mmap=mmap)
        b = voq.read_array(path, offset=end, len=total - end, mmap=mmap)
        np.testing.assert_array_equal(a.numpy(), first)
        np.testing.assert_array_equal(b.numpy(), second)
    np.testing.assert_array_equal(voq.read_array(path, offset=end).numpy(), second)

    # The same through one writer: the second archive starts where the first
    # ends, and a reader positioned there reads it.
    buffer = io.BytesIO()
    voq.write_array(first, buffer)
    middle = buffer.tell()
    voq.write_array(second, buffer)
    buffer.seek(middle)
    np.testing.assert_array_equal(voq.read_array(buffer).numpy(), second)
    buffer.seek(0)
    np.testing.assert_array_equal(voq.read_array(buffer, len=middle).numpy(), first)


class Stream:
    """A BytesIO behind the minimal file-like surface, with hooks for faults."""

    def __init__(self, data=b"", *, read=None, write=None, seek_none=False, flush=None):
        self.io = io.BytesIO(data)
        self.read_hook = read
        self.write_hook = write
        self.seek_none = seek_none
        self.flush_hook = flush
        self.flushes = 0
        self.kept = []

    def read(self, n):
        data = self.io.read(n)
        return self.read_hook(data, n) if self.read_hook else data

    def write(self, view):
        assert isinstance(view, memoryview) and view.readonly
        n = self.io.write(view)
        return self.write_hook(self, view, n) if self.write_hook else n

    def seek(self, offset, whence=0):
        position = self.io.seek(offset, whence)
        return None if self.seek_none else position

    def tell(self):
        return self.io.tell()


class FlushingStream(Stream):
    def flush(self):
        self.flushes += 1
        if self.flush_hook:
            self.flush_hook(self.flushes)


def archive_bytes(data=None):
    buffer = io.BytesIO()
    voq.write_array(sample(np.int32) if data is None else data, buffer, params=SMALL_BLOCKS)
    return buffer.getvalue()


@pytest.mark.parametrize(
    "stream",
    [
        Stream(write=lambda s, v, n: None),
        Stream(seek_none=True),
        FlushingStream(),
    ],
    ids=["write-returns-none", "seek-returns-none", "with-flush"],
)
def test_writer_variants_round_trip(stream):
    data = sample(np.float32)
    voq.write_array(data, stream)
    if isinstance(stream, FlushingStream):
        assert stream.flushes == 2  # the archive writer's flush and the binding's
    stream.io.seek(0)
    np.testing.assert_array_equal(voq.read_array(Stream(stream.io.getvalue())).numpy(), data)


@pytest.mark.parametrize(
    "hook",
    [lambda d, n: bytearray(d), lambda d, n: memoryview(d), lambda d, n: list(d)],
    ids=["bytearray", "memoryview", "list"],
)
def test_reader_may_return_any_byte_sequence(hook):
    back = voq.read_array(Stream(archive_bytes(), read=hook))
    np.testing.assert_array_equal(back.numpy(), sample(np.int32))


def raise_(exc):
    raise exc


class RawStream(io.RawIOBase):
    """A raw stream over bytes whose `readinto` reports `count(n, size)` for
    the n bytes it read into a buffer of `size` (its `read` is the one raw
    streams build on `readinto`)."""

    def __init__(self, data, count):
        self.io = io.BytesIO(data)
        self.count = count

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.count(self.io.readinto(buffer), len(buffer))

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self.io.seek(offset, whence)

    def tell(self):
        return self.io.tell()


READ_FAILURES = [
    # (source, kwargs, exception, message pattern)
    (b"abc", {}, TypeError, r"^Expected a file path or a file-like object with a 'read' method$"),
    (42, {}, TypeError, r"^Expected a file path or a file-like object with a 'read' method$"),
    (
        type("R", (), {"read": lambda s, n: b"", "tell": lambda s: 0})(),
        {},
        TypeError,
        r"^Object must have a 'seek' method$",
    ),
    (io.BytesIO(), {"offset": 0}, ValueError, r"^offset is not supported for file-like readers$"),
    (
        io.BytesIO(),
        {"offset": 0, "mmap": True},
        ValueError,
        r"^offset is not supported for file-like readers$",
    ),
    (io.BytesIO(), {"mmap": True}, ValueError, r"^mmap=True is not supported for file-like readers$"),
    (
        Stream(archive_bytes(), read=lambda d, n: bytes(n + 1)),
        {},
        RuntimeError,
        r"^IO error: read\(\) returned \d+ bytes for a request of \d+$",
    ),
    (
        Stream(archive_bytes(), read=lambda d, n: d.decode("latin-1")),
        {},
        RuntimeError,
        r"^IO error: TypeError: ",
    ),
    (
        Stream(archive_bytes(), read=lambda d, n: raise_(ValueError("boom"))),
        {},
        RuntimeError,
        r"^IO error: ValueError: boom$",
    ),
    (
        RawStream(archive_bytes(), lambda n, size: -5),
        {},
        RuntimeError,
        r"^IO error: readinto returned -5 for a buffer of \d+ bytes$",
    ),
    (
        RawStream(archive_bytes(), lambda n, size: size + 1),
        {},
        RuntimeError,
        r"^IO error: readinto returned \d+ for a buffer of \d+ bytes$",
    ),
    (
        io.BytesIO(),
        {"validation": "Strict"},
        ValueError,
        r"^invalid validation value: 'Strict'\naccepted values: 'strict', 'minimal'\n"
        r"while processing 'validation'$",
    ),
    (io.BytesIO(), {"validation": 1}, TypeError, r"'int' object is not an instance of 'str'"),
    (io.BytesIO(), {"offset": -1}, OverflowError, None),
    (io.BytesIO(), {"mmap": 1}, TypeError, "not an instance of 'bool'"),
]


@pytest.mark.parametrize("source, kwargs, exception, message", READ_FAILURES)
def test_read_failures(source, kwargs, exception, message):
    with pytest.raises(exception, match=message):
        voq.read_array(source, **kwargs)


def test_path_failures(tmp_path):
    path = tmp_path / "a.voq"
    voq.write_array(sample(np.int8), path)
    size = os.path.getsize(path)
    cases = [
        (lambda: voq.write_array(sample(np.int8), path), FileExistsError, r"os error 17"),
        (lambda: voq.read_array(tmp_path / "missing"), FileNotFoundError, r"os error 2"),
        (lambda: voq.read_array(tmp_path / "missing", len=8), RuntimeError, r"^IO error: No such"),
        (lambda: voq.read_array(path, offset=size + 1), ValueError, r"^offset is out of bounds$"),
        (lambda: voq.read_array(path, offset=size), RuntimeError, r"^voq file too short: length=0$"),
        (lambda: voq.read_array(path, offset=size + 1, len=8), RuntimeError, r"^IO error: "),
        (
            lambda: voq.write_array(1.0, tmp_path, append=True),
            IsADirectoryError,
            r"os error 21",
        ),
        (lambda: voq.write_array(1.0, b"x.voq"), TypeError, r"'write' method$"),
    ]
    for call, exception, message in cases:
        with pytest.raises(exception, match=message):
            call()
    # The failed writes left the archive as it was.
    np.testing.assert_array_equal(voq.read_array(path).numpy(), sample(np.int8))


def keep_export(stream, view, n):
    stream.kept.append(pickle.PickleBuffer(view))  # holds a buffer export of the view
    return n


def flush_fails_second(count):
    if count == 2:
        raise ValueError("x")


WRITE_FAILURES = [
    # (writer, exception, message pattern)
    (
        type("W", (), {"write": lambda s, b: len(b), "tell": lambda s: 0})(),
        TypeError,
        r"^Object must have a 'seek' method$",
    ),
    (Stream(write=lambda s, v, n: n + 1), RuntimeError, r"^IO error: write\(\) reported \d+ bytes"),
    (
        Stream(write=lambda s, v, n: raise_(ValueError("no space"))),
        RuntimeError,
        r"^IO error: ValueError: no space$",
    ),
    (Stream(write=lambda s, v, n: "x"), RuntimeError, r"^IO error: TypeError: "),
    (FlushingStream(flush=lambda c: raise_(ValueError("x"))), RuntimeError, r"^IO error: ValueError: x$"),
    (FlushingStream(flush=flush_fails_second), OSError, r"^ValueError: x$"),
    # A writer that keeps an export of the view: its release fails, and so
    # does the write, while the exported memory stays valid.
    (Stream(write=keep_export), RuntimeError, r"^IO error: BufferError: "),
]


WRITTEN_NOTE = r"^\d+ bytes were written to the file-like object before the write failed$"


@pytest.mark.parametrize("writer, exception, message", WRITE_FAILURES)
def test_write_failures(writer, exception, message):
    data = sample(np.int64, (50, 40))
    with pytest.raises(exception) as info:
        voq.write_array(data, writer, params=SMALL_BLOCKS)
    assert re.search(message, str(info.value))
    # A failure once the object has been handed to the write says how much it took.
    notes = getattr(info.value, "__notes__", [])
    assert all(re.match(WRITTEN_NOTE, note) for note in notes)
    assert len(notes) == (0 if exception is TypeError else 1)
    if getattr(writer, "kept", None):
        kept = writer.kept[0].raw().tobytes()
        assert kept == writer.io.getvalue()[: len(kept)]


class Raising:
    """A file-like object over bytes whose method `method` raises `exception`
    on its `call`-th use."""

    def __init__(self, data, method, exception, call):
        self.io = io.BytesIO(data)
        self.method, self.exception, self.left = method, exception, call

    def use(self, name):
        if name == self.method:
            self.left -= 1
            if self.left == 0:
                raise self.exception

    def read(self, n=-1):
        self.use("read")
        return self.io.read(n)

    def write(self, data):
        self.use("write")
        return self.io.write(data)

    def seek(self, offset, whence=0):
        self.use("seek")
        return self.io.seek(offset, whence)

    def tell(self):
        self.use("tell")
        return self.io.tell()

    def flush(self):
        self.use("flush")


class RaisingRaw(Raising):
    def readinto(self, buffer):
        self.use("readinto")
        return self.io.readinto(buffer)


def gzipped(data):
    return gzip.compress(data, mtime=0)


class Stop(BaseException):
    pass


# (file-like object over the data given, what is done with it)
RAISING_CALLS = {
    "read": (lambda d, e: Raising(d, "read", e, 2), "read"),
    "readinto": (lambda d, e: RaisingRaw(d, "readinto", e, 2), "read"),
    # A reader that tells where it is but fails on the way to its end.
    "seek-to-the-end": (lambda d, e: Raising(d, "seek", e, 2), "read"),
    # The first seek after the three that find the end and come back.
    "seek-in-read": (lambda d, e: Raising(d, "seek", e, 4), "read"),
    "gzip-read": (lambda d, e: gzip.open(Raising(gzipped(d), "read", e, 2)), "read"),
    "write": (lambda d, e: Raising(b"", "write", e, 2), "write"),
    "seek-in-write": (lambda d, e: Raising(b"", "seek", e, 2), "write"),
    "flush": (lambda d, e: Raising(b"", "flush", e, 1), "write"),
}


@pytest.mark.parametrize("make, action", RAISING_CALLS.values(), ids=RAISING_CALLS)
@pytest.mark.parametrize(
    "exception",
    [KeyboardInterrupt(), SystemExit(3), Stop(), ValueError("boom")],
    ids=["KeyboardInterrupt", "SystemExit", "BaseException", "Exception"],
)
def test_exceptions_of_file_like_objects(make, action, exception):
    data = sample(np.int64, (50, 40))
    stream = make(archive_bytes(data), exception)
    call = (
        (lambda: voq.read_array(stream))
        if action == "read"
        else (lambda: voq.write_array(data, stream, params=SMALL_BLOCKS))
    )
    if isinstance(exception, Exception):
        # Turned into the call's own error, with the original as its cause.
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "IO error: ValueError: boom"
        assert info.value.__cause__ is exception
    else:
        # Ctrl-C, an exit and the like pass through as they are, so that
        # `except Exception` never swallows them.
        with pytest.raises(BaseException) as info:
            call()
        assert info.value is exception


class ReadIntoOnly(io.RawIOBase):
    """A raw stream with `readinto` alone: the `seek` and `tell` it inherits raise."""

    def __init__(self, data):
        self.io = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.io.readinto(buffer)


class BadSeek(Stream):
    def __init__(self, data, seek):
        super().__init__(data)
        self.seek = seek


def pipe_reader(data):
    read_end, write_end = os.pipe()
    with os.fdopen(write_end, "wb") as writer:
        writer.write(data)  # within the pipe's buffer
    return os.fdopen(read_end, "rb")


# Readers that cannot seek, over the bytes given.
UNSEEKABLE = {
    "pipe": pipe_reader,
    "readinto-only": ReadIntoOnly,
    "buffered-readinto-only": lambda data: io.BufferedReader(ReadIntoOnly(data)),
    "seek-raises": lambda data: BadSeek(data, lambda *a: raise_(OSError(29, "Illegal seek"))),
    "seek-returns-str": lambda data: BadSeek(data, lambda *a: "here"),
    "seek-returns-negative": lambda data: BadSeek(data, lambda *a: -1),
}


@pytest.mark.parametrize("make", UNSEEKABLE.values(), ids=UNSEEKABLE)
def test_readers_that_cannot_seek_read_as_far_as_they_read(make):
    # The archive runs as far as its section references say (or `len`); one cut short,
    # whose sections or empty sections lie past the reader's end, fails with
    # the short-read error.
    data = sample(np.int64, (50, 40))
    empty = io.BytesIO()
    voq.write_array(np.zeros((0, 3)), empty)
    for array, whole in ((data, archive_bytes(data)), (np.zeros((0, 3)), empty.getvalue())):
        for len_ in ({}, {"len": len(whole)}):
            for source in (whole, whole + b"more"):
                np.testing.assert_array_equal(voq.read_array(make(source), **len_).numpy(), array)
            for cut in (1, 3, len(whole) // 2):
                with pytest.raises(RuntimeError, match="^IO error: failed to fill whole buffer$"):
                    voq.read_array(make(whole[:-cut]), **len_)
    # Ctrl-C in that first seek is not taken for a reader that cannot seek.
    with pytest.raises(KeyboardInterrupt):
        voq.read_array(Raising(archive_bytes(data), "seek", KeyboardInterrupt(), 1))


def raw_pipe_reader(data):
    """A pipe without Python's buffering: what a read takes is gone from the pipe."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)  # within the pipe's buffer
    os.close(write_end)
    return io.FileIO(read_end, "rb")


def read_to_end(source):
    rest = b""
    while chunk := source.read(1 << 16):
        rest += chunk
    return rest


# Sources over the bytes given, and whether they can seek.
BACK_TO_BACK_SOURCES = {
    "pipe": (raw_pipe_reader, False),
    "seek-raises": (UNSEEKABLE["seek-raises"], False),
    "bytesio": (io.BytesIO, True),
}


@pytest.mark.parametrize("with_len", [False, True], ids=["no-len", "len"])
@pytest.mark.parametrize("make, seekable", BACK_TO_BACK_SOURCES.values(), ids=BACK_TO_BACK_SOURCES)
def test_archives_back_to_back_in_one_stream_are_read_in_turn(make, seekable, with_len):
    # The first archive's data section is longer than the reader's 8 KiB buffer.
    arrays = [
        np.random.default_rng(50).random(2000),
        np.arange(-31, 32, dtype=np.int16).reshape(7, 9),
        np.array([True, False, True]),
    ]
    blobs = []
    for array in arrays:
        buffer = io.BytesIO()
        voq.write_array(array, buffer)
        blobs.append(buffer.getvalue())
    starts = np.cumsum([0] + [len(blob) for blob in blobs[:-1]])
    for last in range(len(arrays)):
        source = make(b"".join(blobs))
        for i in range(last + 1):
            if seekable:
                # A reader that can seek is left where the buffered reader
                # stopped, maybe inside the next archive: its caller seeks.
                source.seek(int(starts[i]))
            kwargs = {"len": len(blobs[i])} if with_len else {}
            np.testing.assert_array_equal(voq.read_array(source, **kwargs).numpy(), arrays[i])
        if not seekable:
            # Exactly the archives read were taken from the source.
            assert read_to_end(source) == b"".join(blobs[last + 1 :])


def folder_contents(folder):
    return {name: (folder / name).read_bytes() for name in os.listdir(folder)}


def integer_division_by_zero():
    return voq.floor_divide(np.array([1, 2, 3], np.int32), np.array([1, 0, 1], np.int32))


def undecodable_source():
    data = bytearray(archive_bytes())
    frame = data.find(b"\x28\xb5\x2f\xfd")  # the first block's compressed frame
    data[frame : frame + 4] = bytes(4)
    return voq.read_array(io.BytesIO(bytes(data)), validation="minimal") + 1


def too_deep_chain():
    chain = voq.asarray(np.arange(6, dtype=np.int32))
    for _ in range(50_000):  # deeper than any thread's stack holds
        chain = chain + 1
    return chain


# Sources whose writes stop part way: (source, exception, message pattern).
STOPPED_WRITES = {
    "panic": (integer_division_by_zero, BaseException, r"^attempt to divide by zero$"),
    "chain-error": (undecodable_source, RuntimeError, r"^Failed to decompress data with Zstd: "),
    "too-deep": (too_deep_chain, RuntimeError, r"too deep to read"),
    # A block bigger than any heap: its read fails to allocate.
    "memory-error": (
        lambda: voq.slice(
            voq.read_array(io.BytesIO(huge_block_archive(EMPTY_FRAME_UNSIZED))), (slice(0, 1),) * 2
        ),
        MemoryError,
        r"^$",
    ),
    "table-too-large": (
        lambda: voq.broadcast(voq.asarray(np.zeros(1, np.uint8)), (2**62,)),
        RuntimeError,
        r"too large for a location table",
    ),
}


@pytest.mark.parametrize("target", ["new", "append-to-new", "append"])
@pytest.mark.parametrize("source, exception, message", STOPPED_WRITES.values(), ids=STOPPED_WRITES)
def test_a_stopped_write_leaves_the_file_system_as_it_was(
    tmp_path, source, exception, message, target
):
    path = tmp_path / "a.voq"
    if target == "append":
        voq.write_array(sample(np.int8), path)
    before = folder_contents(tmp_path)
    append = target != "new"
    with pytest.raises(exception, match=message):
        voq.write_array(source(), path, append=append)
    assert folder_contents(tmp_path) == before
    # Nothing is in the way of the next write.
    voq.write_array(sample(np.float32), path, append=append)
    end = len(before.get("a.voq", b""))
    np.testing.assert_array_equal(voq.read_array(path, offset=end).numpy(), sample(np.float32))


@pytest.mark.parametrize("append", [False, True])
def test_a_write_failing_on_the_file_system_leaves_it_as_it_was(tmp_path, append):
    path = tmp_path / "a.voq"
    if append:
        voq.write_array(sample(np.int8), path)
    before = folder_contents(tmp_path)
    noise = np.random.default_rng(0).integers(0, 256, 1 << 20, dtype=np.uint8)  # incompressible
    # A file size limit makes the writes past it fail with EFBIG.
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 18, limits[1]))
    try:
        with pytest.raises(RuntimeError, match=r"^IO error: File too large \(os error 27\)$"):
            voq.write_array(noise, path, append=append)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
    assert folder_contents(tmp_path) == before


def test_a_stopped_write_to_a_writer_says_how_many_bytes_it_took():
    stream = Stream(write=lambda s, v, n: s.kept.append(n) or n)
    with pytest.raises(BaseException) as info:
        voq.write_array(integer_division_by_zero(), stream)
    assert str(info.value) == "attempt to divide by zero"
    assert info.value.__notes__ == [
        f"{sum(stream.kept)} bytes were written to the file-like object before the write failed"
    ]
    assert sum(stream.kept) > 0


def test_an_array_whose_block_table_cannot_be_held_is_refused(tmp_path):
    # 2**62 u8 values broadcast from one: about 2**47 blocks, whose location
    # table alone would need petabytes.
    huge = voq.broadcast(voq.asarray(np.zeros(1, np.uint8)), (2**62,))
    for write in (lambda: voq.compact(huge), lambda: voq.write_array(huge, tmp_path / "h.voq")):
        with pytest.raises(RuntimeError, match=r"block count \d+ is too large for a location table"):
            write()
