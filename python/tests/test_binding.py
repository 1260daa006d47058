"""Argument binding, argument notes and the mapping of failures to exceptions."""

import re

import numpy as np
import pytest

import voq


@pytest.fixture
def a():
    return voq.asarray(np.arange(6.0).reshape(2, 3))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: voq.compact(), "compact() missing 1 required positional argument: 'array'"),
        (
            lambda a: voq.asarray(dtype=None),
            "asarray() missing 1 required positional argument: 'value'",
        ),
        (lambda a: voq.compact(1, 2), "compact() takes 1 positional arguments but 2 were given"),
        (lambda a: a.compact(1), "Array.compact() takes 0 positional arguments but 1 was given"),
        (
            lambda a: a.numpy(1, 2, 3),
            "Array.numpy() takes from 0 to 1 positional arguments but 3 were given",
        ),
        (
            lambda a: voq.asarray(1, copy=True),
            "asarray() got an unexpected keyword argument 'copy'",
        ),
        (
            lambda a: a.plain(None, index=None),
            "Array.plain() got multiple values for argument 'index'",
        ),
        (lambda a: voq.compact(a, array=a), "compact() got multiple values for argument 'array'"),
    ],
)
def test_binding_errors(a, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(a)


def test_keywords_bind_by_name(a):
    np.testing.assert_array_equal(voq.compact(array=a).numpy(index=(1,)), [3.0, 4.0, 5.0])


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def test_own_conversion_failures_carry_a_note(a):
    with pytest.raises(TypeError) as e:
        a.numpy(out=[1])
    assert str(e.value) == "'list' object is not an instance of 'ndarray'"
    assert notes(e) == ["while processing 'out'"]
    with pytest.raises(TypeError) as e:
        voq.asarray(1, params=5)
    assert str(e.value) == "'int' object is not an instance of 'dict'"
    assert notes(e) == ["while processing 'params'"]


def test_operand_failures_carry_no_note():
    with pytest.raises(ValueError, match="^Unsupported dtype: ") as e:
        voq.asarray(["text"])
    assert notes(e) == []


def test_core_errors_are_runtime_errors_with_the_core_message():
    # A block shape of the wrong length is refused by the core when the
    # params are resolved for the new storage.
    with pytest.raises(
        RuntimeError, match=r"^ndim does not match block_shape length: expected 2, got 3$"
    ):
        voq.compact(np.zeros((4, 4)), params={"block_shape": [2, 2, 2]})
