"""Archives made by hand to break the reader: none may end the process,
truncate a header value, or open and then fail in NumPy."""

import io
import struct

import numpy as np
import pytest

import voq


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def uint_field(number, value):
    return varint(number << 3) + varint(value)


def bytes_field(number, body):
    return varint(number << 3 | 2) + varint(len(body)) + body


def packed_field(number, values):
    return bytes_field(number, b"".join(varint(v) for v in values))


F64, U16 = 11, 6  # scalar kind codes as stored (the kind's number + 1)


def scalar_dtype(kind, itemsize, alignment, shape=()):
    body = bytes_field(1, uint_field(1, kind) + uint_field(2, 1))  # little-endian
    if shape:
        body += packed_field(3, shape)
    return body + uint_field(4, itemsize) + uint_field(5, alignment)


def struct_dtype(fields, itemsize, alignment):
    """`fields`: (name, offset, dtype message body) triples."""
    members = b"".join(
        bytes_field(
            1, bytes_field(1, name.encode()) + uint_field(2, offset) + bytes_field(3, dtype)
        )
        for name, offset, dtype in fields
    )
    return bytes_field(2, members) + uint_field(4, itemsize) + uint_field(5, alignment)


def archive(shape, block_shape, dtype, nitems, block_size, frame, nblocks):
    """Every block location points at the one `frame`, the whole data section."""

    def frame_of(body):
        return varint(len(body)) + body

    head = b"voq1"
    head += frame_of(uint_field(1, 2) + uint_field(2, 6 << 16))
    head += frame_of(packed_field(1, shape) + packed_field(2, block_shape))
    head += frame_of(
        bytes_field(1, dtype)
        + uint_field(2, nitems)
        + uint_field(3, block_size)
        + bytes_field(4, bytes_field(1, b""))
        + bytes_field(7, b"")
    )
    padding = -(len(head) + 32) % 8
    locations_at = len(head) + 32 + padding
    records = b"".join(
        struct.pack("<QQII", 0, 0, len(frame), len(frame)) for _ in range((nblocks + 1) // 2)
    )
    refs = struct.pack("<4Q", locations_at, len(records), locations_at + len(records), len(frame))
    return head + refs + bytes(padding) + records + frame


# Empty Zstandard frames, the first declaring its content size (0), the
# second declaring none.
EMPTY_FRAME_SIZED = bytes.fromhex("28b52ffd2000010000")
EMPTY_FRAME_UNSIZED = bytes.fromhex("28b52ffd0000010000")


def huge_block_archive(frame):
    """About 6 KB that pass strict validation and declare blocks of about
    140 TB: 2**31 items of 8191 f8 each."""
    return archive(
        shape=(2**20, 2**20),
        block_shape=(2**15, 2**16),
        dtype=scalar_dtype(F64, 65528, 8, shape=(8191,)),
        nitems=2**40,
        block_size=2**31,
        frame=frame,
        nblocks=512,
    )


def open_each_way(tmp_path, data):
    """The archive opened from a path, memory-mapped and from a stream, each
    in both validations."""
    path = tmp_path / "hostile.voq"
    path.write_bytes(data)
    for validation in ("strict", "minimal"):
        yield voq.read_array(str(path), validation=validation)
        yield voq.read_array(str(path), mmap=True, validation=validation)
        yield voq.read_array(io.BytesIO(data), validation=validation)


def test_a_frame_declaring_the_wrong_size_fails_before_the_block_is_allocated(tmp_path):
    data = huge_block_archive(EMPTY_FRAME_SIZED)
    assert len(data) < 6400
    expected = (
        r"^Failed to decompress data with Zstd: frame declares 0 bytes but the block needs "
        + str(2**31 * 65528)
        + "$"
    )
    for x in open_each_way(tmp_path, data):
        assert x.shape == (2**20, 2**20)
        with pytest.raises(RuntimeError, match=expected):
            x[0:1, 0:1].numpy()


def test_a_block_the_heap_cannot_hold_is_memory_error(tmp_path):
    # Nothing declared, so the block's 140 TB are asked for, which no machine
    # gives: the read fails and the process, the array and its context live on.
    for x in open_each_way(tmp_path, huge_block_archive(EMPTY_FRAME_UNSIZED)):
        for _ in range(2):
            with pytest.raises(MemoryError):
                x[0:1, 0:1].numpy()


SMALL = dict(shape=(10,), block_shape=(4,), nitems=12, block_size=4, nblocks=3)
U16_DTYPE = scalar_dtype(U16, 2, 2)


@pytest.mark.parametrize(
    "change, message",
    [
        # Both would read as 4 if cut to their low 32 bits.
        (
            dict(block_shape=(2**32 + 4,)),
            "array block_shape extent 4294967300 does not fit in 32 bits",
        ),
        (dict(block_size=2**32 + 4), "block_size 4294967300 does not fit in 32 bits"),
        (
            dict(dtype=struct_dtype([("a", 0, U16_DTYPE), ("b", 2, U16_DTYPE), ("a", 4, U16_DTYPE)],
                                    6, 2)),
            'invalid dtype: duplicate field name "a"',
        ),
    ],
    ids=["block-shape", "block-size", "repeated-field-name"],
)
def test_header_values_that_cannot_be_used_are_refused(tmp_path, change, message):
    parts = dict(SMALL, dtype=U16_DTYPE, frame=EMPTY_FRAME_SIZED)
    parts.update(change)
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        for _ in open_each_way(tmp_path, archive(**parts)):
            pass


def test_a_struct_archive_that_opens_also_reads_into_numpy(tmp_path):
    # The refusal above is the only change for struct dtypes: distinct names
    # still open, and their records reach NumPy.
    dtype = struct_dtype([("a", 0, U16_DTYPE), ("b", 2, U16_DTYPE)], 4, 2)
    data = archive(**dict(SMALL, dtype=dtype, frame=EMPTY_FRAME_SIZED))
    for x in open_each_way(tmp_path, data):
        assert x.dtype == np.dtype([("a", "<u2"), ("b", "<u2")])
