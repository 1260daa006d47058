"""The module's surface: members and their order, signatures, the class, and
the exported stub records."""

import ctypes
import doctest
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


# The first line of each operation's docstring, as the module fixes it.
FIRST_LINES = {
    "compact": "Compact any array-like object to a new [`voq.Array`][voq.Array] by compressing it "
    "into new blocks.",
    "asarray": "Convert any array-like object to a [`voq.Array`][voq.Array].",
    "less": "Element-wise less-than test (`a < b`).",
    "less_equal": "Element-wise less-than-or-equal test (`a <= b`).",
    "greater": "Element-wise greater-than test (`a > b`).",
    "greater_equal": "Element-wise greater-than-or-equal test (`a >= b`).",
    "equal": "Element-wise equality test (`a == b`).",
    "not_equal": "Element-wise inequality test (`a != b`).",
    "add": "Element-wise addition of two arrays.",
    "subtract": "Element-wise subtraction of two arrays (`a - b`).",
    "multiply": "Element-wise multiplication of two arrays.",
    "divide": "Element-wise (true) division of two arrays (`a / b`).",
    "floor_divide": "Element-wise integer division of two arrays (`a // b`).",
    "power": "Element-wise exponentiation (`a` raised to the power `b`).",
    "bitwise_and": "Element-wise bitwise AND of two arrays.",
    "bitwise_or": "Element-wise bitwise OR of two arrays.",
    "bitwise_xor": "Element-wise bitwise XOR of two arrays.",
    "bitwise_left_shift": "Element-wise left shift (`a << b`).",
    "bitwise_right_shift": "Element-wise right shift (`a >> b`).",
    "cos": "Computes the cosine of each element (input in radians).",
    "exp": "Computes the natural exponential (`e^x`) of each element.",
    "sin": "Computes the sine of each element (input in radians).",
    "tan": "Computes the tangent of each element (input in radians).",
    "acos": "Computes the arccosine of each element; output is in radians in `[0, pi]`.",
    "asin": "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`.",
    "atan": "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`.",
    "sqrt": "Computes the square root of each element.",
    "ceil": "Rounds each element up to the nearest integer (towards +inf).",
    "floor": "Rounds each element down to the nearest integer (towards -inf).",
    "round": "Rounds each element to the nearest integer.",
    "sign": "Returns the sign of each element.",
    "square": "Squares each element (`x * x`).",
    "absolute": "Computes the absolute value of each element.",
    "negative": "Arithmetic negation applied element-wise (`-array`).",
    "is_nan": "Tests whether each element is `NaN` (not a number).",
    "is_finite": "Tests whether each element is finite (not `+/-inf` and not `NaN`).",
    "is_infinite": "Tests whether each element is infinite (`+inf` or `-inf`).",
    "real": "Extracts the real part of each complex element.",
    "imag": "Extracts the imaginary part of each complex element.",
    "bitwise_not": "Element-wise bitwise NOT (one's complement).",
    "clamp": "Clamps each element to the range `[min, max]`.",
    "log": "Computes the logarithm of each element.",
    "isclose": "Element-wise approximate equality test, analogous to `numpy.isclose`.",
    "count_ones": "Counts the number of set bits (`1`s) in each element (population count).",
    "count_zeros": "Counts the number of unset bits (`0`s) in each element.",
    "leading_zeros": "Counts the number of leading zero bits in each element.",
    "trailing_zeros": "Counts the number of trailing zero bits in each element.",
    "swap_bytes": "Reverses the byte order of each element.",
    "reverse_bits": "Reverses the bit order of each element.",
    "logical_not": "Element-wise logical NOT.",
    "maximum": "Element-wise maximum of two arrays.",
    "minimum": "Element-wise minimum of two arrays.",
    "logical_and": "Element-wise logical AND of two arrays.",
    "logical_or": "Element-wise logical OR of two arrays.",
    "logical_xor": "Element-wise logical XOR of two arrays.",
    "bitwise_rotate_left": "Element-wise bitwise left rotation.",
    "bitwise_rotate_right": "Element-wise bitwise right rotation.",
    "where": "Selects elements element-wise from `x` or `y` based on `condition`.",
    "flip": "Reverses the order of elements along the given dim.",
    "roll": "Rolls elements along a dim, wrapping around at the boundary.",
    "tile": "Replicates the array along a single dim.",
    "slice": "Selects a sub-region of an array as a lazy view.",
    "repeat": "Repeats each element along the given dim.",
    "flatten": "Collapses an array into a single dimension.",
    "reshape": "Reinterprets an array with a different shape.",
    "squeeze": "Removes length-1 dimensions from an array's shape.",
    "swapdims": "Swaps two dims of an array.",
    "broadcast": "Expands an array to a larger shape by repeating elements along length-1 "
    "dimensions.",
    "unsqueeze": "Inserts new length-1 dimensions at specified positions in an array's shape. "
    "Alias for [`voq.insert_dim()`][voq.insert_dim].",
    "insert_dim": "Inserts new length-1 dimensions at specified positions in an array's shape.",
    "remove_dim": "Removes length-1 dimensions from an array's shape.",
    "permute_dims": "Reorders the dims of an array (generalized transpose).",
    "sum": "Reduces one or more dims by summing all elements.",
    "product": "Reduces one or more dims by multiplying all elements.",
    "mean": "Computes the arithmetic mean along one or more dims.",
    "var": "Computes the variance along one or more dims.",
    "std": "Computes the standard deviation along one or more dims.",
    "max": "Reduces one or more dims by taking the maximum element.",
    "min": "Reduces one or more dims by taking the minimum element.",
    "argmax": "Returns the index of the maximum element along a single dim.",
    "argmin": "Returns the index of the minimum element along a single dim.",
    "all": "Reduces one or more dims with logical AND: returns `True` if all elements are truthy.",
    "any": "Reduces one or more dims with logical OR: returns `True` if any element is truthy.",
}

# The one sentence of an operation method's docstring, and the module
# function it links to.
METHOD_SENTENCES = [
    ("compact", "compact", "Copies the data of an array into a new compact array by compressing "
     "it into new blocks."),
    ("add", "add", "Element-wise addition of two arrays."),
    ("subtract", "subtract", "Element-wise subtraction of two arrays."),
    ("multiply", "multiply", "Element-wise multiplication of two arrays."),
    ("divide", "divide", "Element-wise division of two arrays."),
    ("pow", "power", "Element-wise exponentiation (`a ** b`)."),
    ("negative", "negative", "Arithmetic negation applied element-wise."),
    ("abs", "absolute", "Computes the absolute value of each element."),
    ("exp", "exp", "Computes the natural exponential (`e^x`) of each element."),
    ("sqrt", "sqrt", "Computes the square root of each element."),
    ("square", "square", "Squares each element (`x * x`)."),
    ("ceil", "ceil", "Rounds each element up to the nearest integer (towards +inf)."),
    ("floor", "floor", "Rounds each element down to the nearest integer (towards -inf)."),
    ("round", "round", "Rounds each element to the nearest integer."),
    ("all", "all", "Reduces one or more dims with logical AND: returns `True` if all elements "
     "are truthy."),
    ("any", "any", "Reduces one or more dims with logical OR: returns `True` if any element is "
     "truthy."),
    ("max", "max", "Reduces one or more dims by taking the maximum element."),
    ("min", "min", "Reduces one or more dims by taking the minimum element."),
    ("argmax", "argmax", "Returns the index of the maximum element along a single dim."),
    ("argmin", "argmin", "Returns the index of the minimum element along a single dim."),
    ("sum", "sum", "Reduces one or more dims by summing all elements."),
    ("mean", "mean", "Computes the arithmetic mean along one or more dims."),
    ("prod", "product", "Reduces one or more dims by multiplying all elements."),
    ("std", "std", "Computes the standard deviation along one or more dims."),
    ("var", "var", "Computes the variance along one or more dims."),
    ("cast", "cast", "Casts each element of the array to a new dtype."),
    ("sin", "sin", "Computes the sine of each element (input in radians)."),
    ("cos", "cos", "Computes the cosine of each element (input in radians)."),
    ("tan", "tan", "Computes the tangent of each element (input in radians)."),
    ("asin", "asin", "Computes the arcsine of each element; output is in radians in "
     "`[-pi/2, pi/2]`."),
    ("acos", "acos", "Computes the arccosine of each element; output is in radians in `[0, pi]`."),
    ("atan", "atan", "Computes the arctangent of each element; output is in radians in "
     "`(-pi/2, pi/2)`."),
    ("log", "log", "Computes the logarithm of each element; defaults to the natural logarithm."),
    ("clamp", "clamp", "Clamps each element to `[min, max]`."),
    ("sign", "sign", "Returns the sign of each element."),
    ("is_finite", "is_finite", "Tests whether each element is finite."),
    ("is_infinite", "is_infinite", "Tests whether each element is infinite."),
    ("is_nan", "is_nan", "Tests whether each element is `NaN`."),
    ("flip", "flip", "Reverses the order of elements along the given dim."),
    ("roll", "roll", "Rolls elements along a dim, wrapping at the boundary."),
    ("tile", "tile", "Replicates the array along a single dim."),
    ("slice", "slice", "Selects a sub-region of the array as a lazy view."),
    ("repeat", "repeat", "Repeats each element along the given dim."),
    ("flatten", "flatten", "Collapses the array into a single dimension."),
    ("reshape", "reshape", "Reinterprets an array with a different shape."),
    ("squeeze", "squeeze", "Removes length-1 dimensions from the array's shape."),
    ("swapdims", "swapdims", "Swaps two dims of an array."),
    ("broadcast", "broadcast", "Expands the array to a larger shape by repeating elements along "
     "length-1 dimensions."),
    ("unsqueeze", "unsqueeze", "Inserts new length-1 dimensions at specified positions in the "
     "array's shape."),
    ("insert_dim", "insert_dim", "Inserts new length-1 dimensions at specified positions."),
    ("remove_dim", "remove_dim", "Removes length-1 dimensions from the array's shape."),
    ("permute_dims", "permute_dims", "Reorders the dims of an array (generalized transpose)."),
]


@pytest.fixture(scope="module")
def records_by_key():
    return {(r["parent"], r["name"]): r for r in stub_records()}


@pytest.mark.parametrize("name, first_line", FIRST_LINES.items())
def test_function_docstrings_begin_with_their_first_line(name, first_line, records_by_key):
    function = getattr(voq, name)
    # The interpreter took the text signature line and the "--" line off.
    assert function.__text_signature__.startswith("(")
    assert function.__doc__.partition("\n")[0] == first_line
    assert records_by_key[("voq", name)]["doc"] == function.__doc__


@pytest.mark.parametrize("name, function, sentence", METHOD_SENTENCES)
def test_method_docstrings_are_their_sentence(name, function, sentence, records_by_key):
    method = getattr(voq.Array, name)
    assert method.__text_signature__.startswith("($self")
    assert method.__doc__ == f"{sentence} See [`voq.{function}()`][voq.{function}]."
    assert records_by_key[("voq.Array", name)]["doc"] == method.__doc__


ORDERED = ["less", "less_equal", "greater", "greater_equal"]


@pytest.mark.parametrize(
    "names, text",
    [
        (ORDERED + ["equal", "not_equal", "maximum", "minimum"],
         "**Broadcasting**: shapes are broadcast to a common shape following numpy rules."),
        (ORDERED + ["equal", "not_equal", "maximum", "minimum"], "First operand."),
        (ORDERED + ["equal", "not_equal", "maximum", "minimum"], "Second operand."),
        (ORDERED + ["maximum", "minimum"], "`f64` and `bool`."),
        (["equal", "not_equal"], "`Complex<f32>` and `Complex<f64>`."),
        (ORDERED, "Complex types are not supported (no total ordering)."),
        (ORDERED,
         "For **float** types, any comparison involving `NaN` returns `False` (IEEE 754)."),
        (["less"], "For **bool**: `False < True`."),
        (["less_equal"],
         "For **bool**: `False <= True`, and both `False <= False` and `True <= True` hold."),
        (["greater"], "For **bool**: `True > False`."),
        (["greater_equal"],
         "For **bool**: `True >= False`, and both `True >= True` and `False >= False` hold."),
        (["not_equal"], "For **float** types, `NaN != NaN` returns `True` per IEEE 754."),
        (["not_equal"],
         "For **complex** types, returns `True` if either the real or imaginary component "
         "differs."),
        (["maximum", "minimum"], "Output dtype equals the promoted input dtype."),
        (["maximum"], "For **integer** and **bool** types the result is `max(a, b)`."),
        (["minimum"], "For **integer** and **bool** types the result is `min(a, b)`."),
        (["where"], "[`voq.cast()`][voq.cast]"),
    ],
)
def test_comparison_docstrings_carry_their_fixed_texts(names, text):
    for name in names:
        assert text in getattr(voq, name).__doc__, name


def docstring_examples():
    for name in voq.__all__:
        doc = getattr(getattr(voq, name), "__doc__", None)
        if isinstance(doc, str) and ">>>" in doc:
            yield pytest.param(doc, id=name)


@pytest.mark.parametrize("doc", docstring_examples())
def test_docstring_examples_hold(doc):
    test = doctest.DocTestParser().get_doctest(doc, {"voq": voq, "numpy": np}, "doc", None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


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
