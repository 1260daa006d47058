"""The module's surface: members and their order, signatures, the class, and
the exported stub records."""

import ctypes
import inspect
import json

import numpy as np
import pytest

import voq

# Every module function in registration order; the module registers those
# whose operation exists, keeping this order.
ALL_FUNCTIONS = """
compact read_array write_array asarray cast add divide floor_divide multiply power subtract
bitwise_and bitwise_left_shift bitwise_not bitwise_or bitwise_right_shift bitwise_rotate_left
bitwise_rotate_right bitwise_xor count_ones count_zeros leading_zeros logical_and logical_not
logical_or logical_xor reverse_bits swap_bytes trailing_zeros where equal greater greater_equal
isclose less less_equal maximum minimum not_equal broadcast concatenate flatten flip insert_dim
permute_dims remove_dim repeat reshape roll slice squeeze stack swapdims tile unsqueeze absolute
acos asin atan ceil cos exp floor log negative round sign sin sqrt square tan is_finite
is_infinite is_nan all any argmax argmin clamp max mean min product std sum var dtype_sub_field
imag real
""".split()


def test_function_table_has_89_names():
    assert len(ALL_FUNCTIONS) == 89 and len(set(ALL_FUNCTIONS)) == 89


def test_all_lists_members_in_registration_order():
    names = voq.__all__
    assert names[0] == "Array"
    assert names[-2:] == ["__version__", "_build_profile"]
    functions = names[1:-2]
    assert functions == [f for f in ALL_FUNCTIONS if f in functions]
    assert {"compact", "asarray"} <= set(functions)
    for name in names:
        assert hasattr(voq, name)


def test_string_attributes():
    assert voq.__version__ == "0.0.6"
    assert voq._build_profile == "release"


def test_module_docstring_first_line():
    assert voq.__doc__.startswith(
        "\r\nMulti-dimensional array library with block-compressed storage and "
        "lazy-evaluated operations.\r\n"
    )


def test_array_class_is_final_and_has_no_constructor():
    assert voq.Array.__module__ == "voq"
    assert voq.Array.__qualname__ == "Array"
    assert voq.Array.__doc__.startswith("A multi-dimensional compressed array.")
    with pytest.raises(TypeError):
        voq.Array()
    with pytest.raises(TypeError):
        type("Sub", (voq.Array,), {})


def test_getters_are_read_only():
    a = voq.asarray(np.zeros(3))
    with pytest.raises(AttributeError):
        a.shape = (4,)


@pytest.mark.parametrize(
    "function, signature",
    [
        (voq.compact, "(array, *, dtype=None, params=None)"),
        (voq.asarray, "(value, *, dtype=None, params=None)"),
        # "$self" in a text signature is positional-only.
        (voq.Array.numpy, "(self, /, index=None, *, out=None)"),
        (voq.Array.plain, "(self, /, index=None)"),
        (voq.Array.compact, "(self, /, *, params=None)"),
        (voq.Array.item, "(self, /)"),
    ],
)
def test_text_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_docstrings_follow_the_text_signature():
    assert voq.compact.__doc__.startswith(
        "Compact any array-like object to a new [`voq.Array`][voq.Array] by compressing it "
        "into new blocks."
    )
    assert voq.asarray.__doc__.startswith(
        "Convert any array-like object to a [`voq.Array`][voq.Array]."
    )
    assert voq.Array.compact.__doc__.startswith(
        "Copies the data of an array into a new compact array by compressing it into new "
        "blocks. See [`voq.compact()`][voq.compact]."
    )


def stub_records():
    library = ctypes.CDLL(voq.__file__)
    count = ctypes.c_size_t.in_dll(library, "voq_introspection_record_count").value
    table = ctypes.POINTER(ctypes.c_char_p).in_dll(library, "voq_introspection_records")
    records = [json.loads(table[i].decode()) for i in range(count)]
    assert table[count] is None
    return records


def test_stub_records_describe_every_visible_item():
    records = stub_records()
    by_key = {(r["parent"], r["name"]): r for r in records}
    assert len(by_key) == len(records)
    assert by_key[(None, "voq")]["kind"] == "module"
    assert by_key[("voq", "Array")]["final"] is True
    assert by_key[("voq", "__version__")]["doc"] == "The version of the voq library."
    for name in voq.__all__:
        assert ("voq", name) in by_key
    for name in ["numpy", "item", "plain", "compact", "shape", "dtype", "__len__", "__getitem__"]:
        assert ("voq.Array", name) in by_key
    # Records and the live objects come from one table.
    compact = by_key[("voq", "compact")]
    assert [(a["name"], a["kind"], a.get("default")) for a in compact["arguments"]] == [
        ("array", "positional_or_keyword", None),
        ("dtype", "keyword_only", "None"),
        ("params", "keyword_only", "None"),
    ]
    assert voq.compact.__doc__.endswith(compact["doc"])
    assert by_key[("voq.Array", "numpy")]["arguments"][0] == {
        "name": "self",
        "kind": "positional_only",
    }
