"""The params dictionary: accepted values, exact errors and check precedence."""

import re

import numpy as np
import pytest

import voq

DATA = np.arange(64, dtype=np.float32).reshape(8, 8)


@pytest.mark.parametrize(
    "params",
    [
        None,
        {},
        {"block_shape": None, "codec": None},
        {"block_shape": [4, 4]},
        {"block_shape": (8, 2), "block_shape_fixed_dims": [True, np.bool_(False)]},
        {"block_size": 256, "read_size": 0},
        {"read_size": (100, 10)},
        {"read_size": (5,)},
        {"codec": "zstd", "compression_level": 127},
        {"compression_level": -128, "filters": ["bit-shuffle", "byte-shuffle"]},
        {"filters": []},
        {"filters": ("byte-shuffle", "byte-shuffle")},
    ],
)
def test_accepted_params_round_trip(params):
    for make in (voq.compact, voq.asarray):
        np.testing.assert_array_equal(make(DATA, params=params).numpy(), DATA)
    np.testing.assert_array_equal(voq.asarray(DATA).compact(params=params).numpy(), DATA)


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({1: 2}, TypeError, "'int' object is not an instance of 'str'"),
        (
            {"block_shape": "44"},
            TypeError,
            "block_shape must be of type list[u32]: TypeError: a str cannot be taken as a list",
        ),
        (
            {"block_shape": 4},
            TypeError,
            "block_shape must be of type list[u32]: TypeError: 'int' object cannot be converted "
            "to 'Sequence'",
        ),
        (
            {"block_shape": np.array([4, 4])},
            TypeError,
            "block_shape must be of type list[u32]: TypeError: 'ndarray' object cannot be "
            "converted to 'Sequence'",
        ),
        (
            {"block_shape_fixed_dims": [1, 0]},
            TypeError,
            "block_shape_fixed_dims must be of type list[bool]: TypeError: 'int' object is not "
            "an instance of 'bool'",
        ),
        (
            {"block_size": "x"},
            TypeError,
            "block_size must be of type u64: TypeError: 'str' object cannot be interpreted as an "
            "integer",
        ),
        (
            {"read_size": [1, 2]},
            TypeError,
            "read_size must be of type ItemOrTuple<u64>: TypeError: expected an int, or a tuple "
            "of ints, got list",
        ),
        (
            {"read_size": -1},
            TypeError,
            "read_size must be of type ItemOrTuple<u64>: OverflowError: can't convert negative "
            "int to unsigned",
        ),
        (
            {"codec": 1},
            TypeError,
            "codec must be of type str: TypeError: 'int' object is not an instance of 'str'",
        ),
        (
            {"compression_level": 2**40},
            TypeError,
            "compression_level must be of type i32: OverflowError: Python int too large to "
            "convert to C int",
        ),
        (
            {"filters": "byte-shuffle"},
            TypeError,
            "filters must be of type list[str]: TypeError: a str cannot be taken as a list",
        ),
        (
            {"zeta": 1, "Alpha": 2, "beta": None},
            TypeError,
            "Unexpected array params kwargs: Alpha, beta, zeta",
        ),
        ({"block_shape": [1] * 9}, RuntimeError, "Too many dimensions: 9 (max=8)"),
        ({"block_shape_fixed_dims": [True] * 9}, RuntimeError, "Too many dimensions: 9 (max=8)"),
        (
            {"read_size": ()},
            ValueError,
            "read_size must be a scalar or a 2-element tuple, got 0 elements",
        ),
        (
            {"read_size": (1, 2, 3)},
            ValueError,
            "read_size must be a scalar or a 2-element tuple, got 3 elements",
        ),
        ({"codec": "ZSTD"}, ValueError, "Unsupported codec: ZSTD"),
        (
            {"compression_level": 128},
            RuntimeError,
            "compression level 128 is out of the supported range",
        ),
        (
            {"compression_level": -129},
            RuntimeError,
            "compression level -129 is out of the supported range",
        ),
        ({"filters": ["zstd"]}, ValueError, "Unsupported filter: zstd"),
        ({"filters": ["bit-shuffle"] * 5}, RuntimeError, "At most 4 filters are supported"),
        # Precedence: type conversions in key order, then unknown keys, then values.
        (
            {"block_size": "x", "unknown": 1},
            TypeError,
            "block_size must be of type u64: TypeError: 'str' object cannot be interpreted as an integer",
        ),
        ({"unknown": 1, "codec": "lz4"}, TypeError, "Unexpected array params kwargs: unknown"),
        ({"codec": "lz4", "filters": ["nope"]}, ValueError, "Unsupported codec: lz4"),
        (
            {"filters": ["nope"], "read_size": ()},
            ValueError,
            "read_size must be a scalar or a 2-element tuple, got 0 elements",
        ),
    ],
)
def test_params_errors(params, error, message):
    with pytest.raises(error) as excinfo:
        # The params are parsed before the input is looked at.
        voq.compact(object(), params=params)
    assert str(excinfo.value) == message
    # Only a params value that is not a dict is an argument failure with a
    # note; a text that names a bad key or value has a note of what is accepted.
    accepted = [note for prefix, note in ACCEPTED_NOTES if message.startswith(prefix)]
    assert getattr(excinfo.value, "__notes__", []) == accepted


ACCEPTED_NOTES = [
    (
        "Unexpected array params kwargs: ",
        "accepted keys: block_shape, block_shape_fixed_dims, block_size, read_size, codec, "
        "compression_level, filters",
    ),
    ("Unsupported codec: ", "accepted codecs: 'zstd'"),
    ("Unsupported filter: ", "accepted filters: 'byte-shuffle', 'bit-shuffle'"),
]


def test_params_reach_the_core():
    with pytest.raises(
        RuntimeError, match=r"^block_shape \[0, 4\] is invalid for array shape \[8, 8\]$"
    ):
        voq.compact(DATA, params={"block_shape": [0, 4]})
    with pytest.raises(
        RuntimeError,
        match="^block_shape_fixed_dims is specified but block_shape is not specified$",
    ):
        voq.asarray(DATA, params={"block_shape_fixed_dims": [True, True]})


def test_params_must_be_a_dict():
    with pytest.raises(TypeError) as excinfo:
        voq.compact(DATA, params=[("codec", "zstd")])
    assert str(excinfo.value) == "'list' object is not an instance of 'dict'"
    np.testing.assert_array_equal(voq.compact(DATA, params=type("D", (dict,), {})()).numpy(), DATA)
