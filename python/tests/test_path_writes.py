"""Writes to paths where writers meet or the destination is unusual: appends
from several threads and processes, links, folders, pipes, files opened for
appending, and the errors that name their path."""

import errno
import io
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import voq

MAGIC = b"voq1"
BLOCKS = {"block_shape": (16, 16)}


def array_of(writer, rows=120):
    """The array that writer `writer` appends: its own values, many blocks."""
    return np.arange(rows * 80, dtype=np.float64).reshape(rows, 80) * 0.5 + writer


def failing_array():
    """A chain that fails part way through its blocks (a division by zero in
    the last row), so that its write has put some bytes in the file."""
    divisor = np.ones((120, 80), np.int32)
    divisor[-1, -1] = 0
    return voq.floor_divide(np.ones((120, 80), np.int32), divisor)


def archives_in(path):
    """The arrays of the archives that follow one another in the file, found
    by their magic; each must read back whole from its own offset."""
    data = path.read_bytes()
    starts = []
    at = data.find(MAGIC)
    while at >= 0:
        starts.append(at)
        at = data.find(MAGIC, at + 1)
    ends = starts[1:] + [len(data)]
    return [voq.read_array(path, offset=s, len=e - s).numpy() for s, e in zip(starts, ends)]


def assert_holds_each_once(path, writers, rows=120):
    """The file holds one archive of each writer's array, whatever the order."""
    arrays = archives_in(path)
    assert sorted(a[0, 0] for a in arrays) == sorted(float(w) for w in writers)
    for a in arrays:
        np.testing.assert_array_equal(a, array_of(int(a[0, 0]), rows))


def append_or_fail(path, writer):
    if writer < 0:
        with pytest.raises(BaseException, match="attempt to divide by zero"):
            voq.write_array(failing_array(), path, append=True, params=BLOCKS)
    else:
        voq.write_array(array_of(writer), path, append=True, params=BLOCKS)


WRITERS = [0, 1, -1, 2, 3, -2]  # negative: a write that fails part way


@pytest.mark.parametrize("exists", [True, False], ids=["existing", "missing"])
def test_appends_from_threads_each_read_back_whole(tmp_path, exists):
    for round in range(3):
        path = tmp_path / f"log{round}.voq"
        if exists:
            voq.write_array(array_of(100), path, params=BLOCKS)
        barrier = threading.Barrier(len(WRITERS))
        errors = []

        def run(writer):
            try:
                barrier.wait()
                append_or_fail(path, writer)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(w,)) for w in WRITERS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert_holds_each_once(path, [100] * exists + [w for w in WRITERS if w >= 0])
    # No temporary file is left behind.
    assert sorted(os.listdir(tmp_path)) == [f"log{round}.voq" for round in range(3)]


ROUNDS, ROWS = 4, 1200  # appends by each process, and their size
APPENDER = """
import os, sys, time
import voq
sys.path.insert(0, {tests!r})
from test_path_writes import BLOCKS, ROUNDS, ROWS, array_of, failing_array
path, writer, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
print("ready", flush=True)
while not os.path.exists(go):
    time.sleep(0.001)
for _ in range(ROUNDS):
    if writer < 0:
        try:
            voq.write_array(failing_array(), path, append=True, params=BLOCKS)
        except BaseException as e:
            assert "divide by zero" in str(e), e
    else:
        voq.write_array(array_of(writer, ROWS), path, append=True, params=BLOCKS)
"""


def test_appends_from_processes_each_read_back_whole(tmp_path):
    path = tmp_path / "log.voq"  # missing: the first writers race to create it
    go = tmp_path / "go"
    script = APPENDER.format(tests=os.path.dirname(__file__))
    writers = [0, 1, -1, 2]
    children = [
        subprocess.Popen(
            [sys.executable, "-c", script, str(path), str(w), str(go)], stdout=subprocess.PIPE
        )
        for w in writers
    ]
    for child in children:
        assert child.stdout.readline() == b"ready\n"
    go.touch()  # all start at once
    for child in children:
        assert child.wait(timeout=60) == 0
    assert_holds_each_once(path, [w for w in writers if w >= 0] * ROUNDS, ROWS)
    assert sorted(os.listdir(tmp_path)) == ["go", "log.voq"]


LOCK_HOLDER = """
import fcntl, sys, time
with open(sys.argv[1], "r+b") as f:
    fcntl.lockf(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    time.sleep(float(sys.argv[2]))
"""


def test_an_append_waiting_for_the_lock_answers_ctrl_c(tmp_path):
    path = tmp_path / "a.voq"
    voq.write_array(array_of(0), path)
    before = path.read_bytes()
    # The lock is the one `lockf` takes: another program can hold it.
    holder = subprocess.Popen(
        [sys.executable, "-c", LOCK_HOLDER, str(path), "5"], stdout=subprocess.PIPE, text=True
    )
    assert holder.stdout.readline() == "locked\n"
    # Readers do not wait for it.
    np.testing.assert_array_equal(voq.read_array(path).numpy(), array_of(0))

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    handler = signal.signal(signal.SIGINT, stop)
    sender = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    try:
        sender.start()
        with pytest.raises(Stop):
            voq.write_array(array_of(1), path, append=True)
        assert holder.poll() is None  # answered while the lock was still held
    finally:
        sender.join()
        signal.signal(signal.SIGINT, handler)
        holder.kill()
        holder.wait()
    assert path.read_bytes() == before


def test_an_append_through_a_dangling_link_creates_its_target(tmp_path):
    (tmp_path / "sub").mkdir()
    os.symlink("sub/target.voq", tmp_path / "link")
    os.symlink("link", tmp_path / "link2")  # a chain of links
    voq.write_array(array_of(1), tmp_path / "link2", append=True)
    voq.write_array(array_of(2), tmp_path / "link", append=True)
    assert os.path.islink(tmp_path / "link")
    assert sorted(os.listdir(tmp_path / "sub")) == ["target.voq"]
    assert_holds_each_once(tmp_path / "sub" / "target.voq", [1, 2])


PATH_ERRORS = [
    # (what is at the path, the path written, append, exception, errno)
    (None, "missing/", False, IsADirectoryError, errno.EISDIR),
    (None, "missing/", True, IsADirectoryError, errno.EISDIR),
    ("folder", "d/", False, IsADirectoryError, errno.EISDIR),
    ("folder", "d/", True, IsADirectoryError, errno.EISDIR),
    ("folder", "d", True, IsADirectoryError, errno.EISDIR),
    ("file", "f", False, FileExistsError, errno.EEXIST),
    ("dangling link", "l", False, FileExistsError, errno.EEXIST),
    (None, "no/such/folder", False, FileNotFoundError, errno.ENOENT),
    (None, "no/such/folder", True, FileNotFoundError, errno.ENOENT),
]


@pytest.mark.parametrize("existing, name, append, exception, code", PATH_ERRORS)
def test_a_failed_write_names_its_path_and_errno(tmp_path, existing, name, append, exception, code):
    target = tmp_path / name.rstrip("/")
    if existing == "folder":
        target.mkdir()
    elif existing == "file":
        target.write_bytes(b"kept")
    elif existing == "dangling link":
        os.symlink("nowhere", target)
    before = sorted(os.listdir(tmp_path))
    path = str(tmp_path / name) + ("/" if name.endswith("/") else "")
    with pytest.raises(exception) as info:
        voq.write_array(array_of(0), path, append=append)
    assert info.value.errno == code
    assert info.value.filename == path
    # The system's text, as before.
    assert info.value.strerror == f"{os.strerror(code)} (os error {code})"
    assert sorted(os.listdir(tmp_path)) == before


def test_a_failed_read_names_its_path_and_errno(tmp_path):
    path = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as info:
        voq.read_array(path)
    assert (info.value.errno, info.value.filename) == (errno.ENOENT, path)
    assert info.value.strerror == "No such file or directory (os error 2)"


@pytest.mark.parametrize("reader", [False, True], ids=["no-other-end", "other-end-open"])
def test_a_pipe_is_refused_at_once(tmp_path, reader):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Held open from this side, a pipe has its other end; never blocks.
    other = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
    # Should a call block after all, this opens the other end and the test fails
    # instead of hanging.
    unblock = threading.Timer(5, lambda: os.close(os.open(fifo, os.O_RDWR)))
    unblock.start()
    try:
        calls = [
            lambda: voq.read_array(fifo),
            lambda: voq.read_array(fifo, mmap=True),
            lambda: voq.write_array(array_of(0), fifo, append=True),
        ]
        for call in calls:
            with pytest.raises(OSError, match="^.*Not a regular file") as info:
                call()
            assert (info.value.errno, info.value.filename) == (errno.ESPIPE, str(fifo))
        with pytest.raises(FileExistsError):
            voq.write_array(array_of(0), fifo)
        with pytest.raises(RuntimeError, match="^IO error: Not a regular file"):
            voq.read_array(fifo, len=8)
    finally:
        unblock.cancel()
        if other is not None:
            os.close(other)


class AppendingStream:
    """Puts every write at the end, as a file in append mode does, and says
    nothing about it."""

    def __init__(self):
        self.io = io.BytesIO()

    def write(self, view):
        self.io.seek(0, io.SEEK_END)
        return self.io.write(view)

    def seek(self, offset, whence=0):
        return self.io.seek(offset, whence)

    def tell(self):
        return self.io.tell()


class DescriptorOnly(AppendingStream):
    """A writer whose only sign of appending is its descriptor."""

    def __init__(self, fd):
        super().__init__()
        self.fd = fd

    def fileno(self):
        return self.fd


def test_a_file_opened_for_appending_is_refused_before_anything_is_written(tmp_path):
    path = tmp_path / "a.voq"
    path.write_bytes(b"kept")
    for mode in ("ab", "a+b"):
        with open(path, mode) as f:
            with pytest.raises(ValueError, match="^cannot write an archive to a file opened for"):
                voq.write_array(array_of(0), f)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        with pytest.raises(ValueError, match="opened for appending"):
            voq.write_array(array_of(0), DescriptorOnly(fd))
    finally:
        os.close(fd)
    assert path.read_bytes() == b"kept"
    # Opened for writing and moved to the end, the same file takes the archive.
    with open(path, "r+b") as f:
        f.seek(0, io.SEEK_END)
        voq.write_array(array_of(3), f)
    np.testing.assert_array_equal(voq.read_array(path, offset=4).numpy(), array_of(3))


def test_a_writer_that_appends_without_saying_so_fails_the_write():
    stream = AppendingStream()
    with pytest.raises(RuntimeError, match=r"^IO error: .* does not write where it was") as info:
        voq.write_array(array_of(0), stream, params=BLOCKS)
    written = len(stream.io.getvalue())
    assert info.value.__notes__ == [
        f"{written} bytes were written to the file-like object before the write failed"
    ]


KILLED_APPENDER = """
import sys
import numpy as np
import voq

# Incompressible values, computed slowly: the write takes seconds, and its
# blocks reach the file as they are made.
values = voq.asarray(np.random.default_rng(0).random((4000, 4000)))
for _ in range(200):
    values = values * 1.0001 + 0.5
voq.write_array(values, sys.argv[1], append=True)
"""


def test_an_append_killed_outright_leaves_a_tail_that_says_so(tmp_path):
    path = tmp_path / "a.voq"
    voq.write_array(array_of(1), path, params=BLOCKS)
    killed_start = path.stat().st_size
    appender = subprocess.Popen([sys.executable, "-c", KILLED_APPENDER, str(path)])
    try:
        # Killed once its blocks have begun to arrive: nothing can roll that back.
        while path.stat().st_size < killed_start + (1 << 20):
            assert appender.poll() is None, "the appender ended before it was killed"
            time.sleep(0.01)
        appender.send_signal(signal.SIGKILL)
    finally:
        appender.kill()
        appender.wait()
    # The next append starts at the end of the tail, where its writer was given.
    after = path.stat().st_size
    voq.write_array(array_of(2), path, append=True, params=BLOCKS)

    np.testing.assert_array_equal(voq.read_array(path).numpy(), array_of(1))
    np.testing.assert_array_equal(voq.read_array(path, offset=after).numpy(), array_of(2))
    with open(path, "rb") as file:
        file.seek(killed_start)
        tail = io.BytesIO(file.read(after - killed_start))
    # The format's own texts stay (a map checks the alignment of the
    # locations first); the note says what happened.
    locations_length = "block locations length 0 does not match expected"
    opens = [
        (lambda: voq.read_array(path, offset=killed_start), locations_length),
        (lambda: voq.read_array(path, offset=killed_start, mmap=True),
         locations_length if killed_start % 8 == 0 else "data section offset is not properly"),
        (lambda: voq.read_array(path, offset=killed_start, validation="minimal"),
         locations_length),
        (lambda: voq.read_array(tail), locations_length),
    ]
    for open_tail, text in opens:
        with pytest.raises(RuntimeError) as info:
            open_tail()
        assert str(info.value).startswith(text)
        assert info.value.__notes__ == [
            "the archive's section references are still unwritten: its writer stopped before "
            "finishing it (a process killed during an append leaves such a tail). Archives "
            "appended after it start at the offsets their writers were given."]
