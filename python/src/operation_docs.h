// The longer docstrings of the module's operations: the comparisons,
// `maximum`, `minimum`, `isclose`, `where` and `clamp`. The member tables
// use them in their rows; the text signature is prepended there.
#pragma once

#include <string_view>

namespace voq::py {

// Paragraphs the comparison, maximum and minimum docstrings share (string
// literals, so that each docstring stays one constant).
#define VOQ_DOC_REAL_DTYPES                                                                    \
  "**Supported dtypes**: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`, " \
  "`f64` and `bool`."
// Starts with a space because it continues the dtype list's last sentence, and ends with a blank
// line so that the next literal opens a new paragraph.
#define VOQ_DOC_NO_ORDERING " Complex types are not supported (no total ordering).\n\n"
// Ends in a space and no newline: the sentence on bool that follows it stays in the same
// paragraph. It holds for the four ordering tests and for equality but not for `!=`, so
// DOC_NOT_EQUAL has its own wording.
#define VOQ_DOC_FLOAT_NAN \
  "For **float** types, any comparison involving `NaN` returns `False` (IEEE 754). "
// Closes the paragraph before it, then runs up to the indented start of the `Returns:` section.
// The literal placed after it must therefore be the description of the result, with no indent of
// its own.
#define VOQ_DOC_PROMOTION_AND_BROADCASTING                                                     \
  "\n\n**Type promotion**: when `a` and `b` have different dtypes, both are cast to a common " \
  "type by the safe casting rules before they are compared.\n\n**Broadcasting**: shapes are "  \
  "broadcast to a common shape following numpy rules.\n\nArgs:\n    a: First operand.\n"       \
  "    b: Second operand.\n\nReturns:\n    "
// Fits straight after the promotion text and ends with a blank line, ready for `Example:`. Only
// docstrings whose result is bool can use it; maximum and minimum describe the promoted dtype
// instead.
#define VOQ_DOC_BOOL_RESULT \
  "A lazy `Array` of dtype `bool` with the broadcast shape, computed only when read.\n\n"

// In the example the scalar 2 is broadcast against three elements: 1 < 2 holds, while 2 < 2 and 3
// < 2 do not. The leading space in `[ True` is NumPy's own padding to the width of `False`, and
// has to stay for the output to match.
inline constexpr std::string_view DOC_LESS =
    "Element-wise less-than test (`a < b`).\n\n" VOQ_DOC_REAL_DTYPES
        VOQ_DOC_NO_ORDERING VOQ_DOC_FLOAT_NAN
    "For **bool**: `False < True`." VOQ_DOC_PROMOTION_AND_BROADCASTING VOQ_DOC_BOOL_RESULT
    "Example:\n"
    "    >>> voq.less(numpy.array([1, 2, 3]), 2).numpy()\n"
    "    array([ True, False, False])";

// The example differs from the one of DOC_LESS only in the middle element, where 2 <= 2 holds. Of
// the four bool pairs only `True <= False` fails.
inline constexpr std::string_view DOC_LESS_EQUAL =
    "Element-wise less-than-or-equal test (`a <= b`).\n\n" VOQ_DOC_REAL_DTYPES
        VOQ_DOC_NO_ORDERING VOQ_DOC_FLOAT_NAN
    "For **bool**: `False <= True`, and both `False <= False` and `True <= True` "
    "hold." VOQ_DOC_PROMOTION_AND_BROADCASTING VOQ_DOC_BOOL_RESULT
    "Example:\n"
    "    >>> voq.less_equal(numpy.array([1, 2, 3]), 2).numpy()\n"
    "    array([ True,  True, False])";

// Because of NaN this is not the negation of `a <= b`: with a NaN operand both tests give False.
// In the example only 3 > 2 holds.
inline constexpr std::string_view DOC_GREATER =
    "Element-wise greater-than test (`a > b`).\n\n" VOQ_DOC_REAL_DTYPES
        VOQ_DOC_NO_ORDERING VOQ_DOC_FLOAT_NAN
    "For **bool**: `True > False`." VOQ_DOC_PROMOTION_AND_BROADCASTING VOQ_DOC_BOOL_RESULT
    "Example:\n"
    "    >>> voq.greater(numpy.array([1, 2, 3]), 2).numpy()\n"
    "    array([False, False,  True])";

// Likewise not the negation of `a < b` once a NaN is involved. In the example 1 >= 2 fails, and 2
// >= 2 and 3 >= 2 hold.
inline constexpr std::string_view DOC_GREATER_EQUAL =
    "Element-wise greater-than-or-equal test (`a >= b`).\n\n" VOQ_DOC_REAL_DTYPES
        VOQ_DOC_NO_ORDERING VOQ_DOC_FLOAT_NAN
    "For **bool**: `True >= False`, and both `True >= True` and `False >= False` "
    "hold." VOQ_DOC_PROMOTION_AND_BROADCASTING VOQ_DOC_BOOL_RESULT
    "Example:\n"
    "    >>> voq.greater_equal(numpy.array([1, 2, 3]), 2).numpy()\n"
    "    array([False,  True,  True])";

// Equality needs no ordering, so the complex types are added to the shared dtype list instead of
// the sentence that excludes them. Both parts must agree: 1+2j and 1+3j are not equal. The example
// puts NaN against NaN to show that even the same value in the same place gives False.
inline constexpr std::string_view DOC_EQUAL =
    "Element-wise equality test (`a == b`).\n\n" VOQ_DOC_REAL_DTYPES
    " Also `Complex<f32>` and `Complex<f64>`.\n\n"
    "For **float** types, comparing `NaN` with `NaN` returns `False` (`NaN != NaN` per IEEE "
    "754). For **complex** types, returns `True` only if both the real and the imaginary "
    "components are equal." VOQ_DOC_PROMOTION_AND_BROADCASTING VOQ_DOC_BOOL_RESULT
    "Example:\n"
    "    >>> voq.equal(numpy.array([1.0, numpy.nan]), numpy.array([1.0, numpy.nan])).numpy()\n"
    "    array([ True, False])";

// The exact complement of DOC_EQUAL, NaN included: where equality gives False for NaN against NaN,
// this gives True. For complex values one differing part is enough, so 1+2j and 1+3j differ.
inline constexpr std::string_view DOC_NOT_EQUAL =
    "Element-wise inequality test (`a != b`).\n\n" VOQ_DOC_REAL_DTYPES
    " Also `Complex<f32>` and `Complex<f64>`.\n\n"
    "For **float** types, `NaN != NaN` returns `True` per IEEE 754. For **complex** types, "
    "returns `True` if either the real or imaginary component "
    "differs." VOQ_DOC_PROMOTION_AND_BROADCASTING VOQ_DOC_BOOL_RESULT
    "Example:\n"
    "    >>> voq.not_equal(numpy.array([1, 2, 3]), 2).numpy()\n"
    "    array([ True, False,  True])";

// The shared promotion text is followed by a result description of its own, since the dtype here
// is the promoted one and not bool. For bool the maximum amounts to a logical or. The example
// picks from the pairs (1, 4), (5, 2) and (3, 6), giving 4, 5 and 6, so both operands contribute.
inline constexpr std::string_view DOC_MAXIMUM =
    "Element-wise maximum of two arrays.\n\n" VOQ_DOC_REAL_DTYPES
    " Output dtype equals the promoted input dtype.\n\n"
    "For **integer** and **bool** types the result is `max(a, b)`. For **float** types `NaN` "
    "propagates: if either operand is `NaN` the result is `NaN` (as `numpy.maximum`, unlike "
    "`numpy.fmax`)." VOQ_DOC_PROMOTION_AND_BROADCASTING
    "A lazy `Array` of the promoted dtype holding the element-wise maximum, with the broadcast "
    "shape, computed only when read.\n\n"
    "Example:\n"
    "    >>> voq.maximum(numpy.array([1, 5, 3]), numpy.array([4, 2, 6])).numpy()\n"
    "    array([4, 5, 6])";

// Uses the same input pairs as DOC_MAXIMUM, so the two examples can be read side by side: (1, 4),
// (5, 2) and (3, 6) give 1, 2 and 3. For bool the minimum amounts to a logical and.
inline constexpr std::string_view DOC_MINIMUM =
    "Element-wise minimum of two arrays.\n\n" VOQ_DOC_REAL_DTYPES
    " Output dtype equals the promoted input dtype.\n\n"
    "For **integer** and **bool** types the result is `min(a, b)`. For **float** types `NaN` "
    "propagates: if either operand is `NaN` the result is `NaN` (as `numpy.minimum`, unlike "
    "`numpy.fmin`)." VOQ_DOC_PROMOTION_AND_BROADCASTING
    "A lazy `Array` of the promoted dtype holding the element-wise minimum, with the broadcast "
    "shape, computed only when read.\n\n"
    "Example:\n"
    "    >>> voq.minimum(numpy.array([1, 5, 3]), numpy.array([4, 2, 6])).numpy()\n"
    "    array([1, 2, 3])";

#undef VOQ_DOC_BOOL_RESULT
#undef VOQ_DOC_PROMOTION_AND_BROADCASTING
#undef VOQ_DOC_FLOAT_NAN
#undef VOQ_DOC_NO_ORDERING
#undef VOQ_DOC_REAL_DTYPES

// From here on the shared paragraphs are undefined and each docstring spells out its own rules.
// The finite condition matters: without it an infinity against 1.0 would pass for a nonzero
// `rtol`, as both sides of the inequality become infinite. In the example `rtol` is 0, so the
// bound is 0.02: the differences 0, about 0.01 and 1 give True, True and False. Two `i32` arrays
// need `f64` because the 24-bit significand of `f32` cannot hold every `i32`.
inline constexpr std::string_view DOC_ISCLOSE =
    "Element-wise approximate equality test, analogous to `numpy.isclose`.\n\n"
    "An element is close when `a == b`, or when both are finite and "
    "`abs(a - b) <= max(atol, rtol * max(abs(a), abs(b)))`. Unlike `numpy.isclose` the test is "
    "symmetric in `a` and `b`; `NaN` is close to nothing, and an infinity only to itself.\n\n"
    "The operands are broadcast to a common shape following numpy rules and cast to the first "
    "of `f16`, `f32`, `f64`, `Complex<f32>` and `Complex<f64>` that holds both safely (two "
    "`i32` arrays compare as `f64`). For complex types the real and the imaginary parts are "
    "tested apart and both must be close: a complex `atol` gives the tolerance of each part, a "
    "real one serves both. The tolerances are converted to the element type once; `rtol` must "
    "be real.\n\n"
    "Args:\n"
    "    a: First operand.\n"
    "    b: Second operand.\n"
    "    rtol: Relative tolerance, a scalar.\n"
    "    atol: Absolute tolerance, a scalar.\n\n"
    "Returns:\n"
    "    A lazy `Array` of dtype `bool` with the broadcast shape, computed only when read.\n\n"
    "Example:\n"
    "    >>> a = numpy.float32([1.0, 2.0, 3.0])\n"
    "    >>> voq.isclose(a, numpy.float32([1.0, 2.01, 4.0]), 0, 0.02).numpy()\n"
    "    array([ True,  True, False])";

// With nothing converted, `where(c, 1, 2.5)` fails because 1 is `i64` and 2.5 is `f64`, and a
// condition of integer zeros and ones has to be cast first. The example takes positions 0 and 2
// from `x` and position 1 from `y`, giving 1, 20 and 3.
inline constexpr std::string_view DOC_WHERE =
    "Selects elements element-wise from `x` or `y` based on `condition`.\n\n"
    "Each element of the result is the element of `x` where `condition` is `True` and the "
    "element of `y` where it is `False`. The three arguments are broadcast to a common shape "
    "following numpy rules, which is the result's shape.\n\n"
    "Unlike `numpy.where`, nothing is converted: `condition` must already have the dtype "
    "`bool` (use [`voq.cast()`][voq.cast] to make it so), and `x` and `y` must have one and "
    "the same dtype, which the result keeps. Python scalars take their own dtype (`bool`, "
    "`i64`, `f64`, `Complex<f64>`), so `where(c, 1, 2.5)` raises.\n\n"
    "Args:\n"
    "    condition: The `bool` array that selects.\n"
    "    x: Values taken where `condition` is `True`.\n"
    "    y: Values taken where `condition` is `False`.\n\n"
    "Returns:\n"
    "    A lazy `Array` of the dtype of `x` with the broadcast shape, computed only when read.\n\n"
    "Example:\n"
    "    >>> c = numpy.array([True, False, True])\n"
    "    >>> voq.where(c, numpy.array([1, 2, 3]), numpy.array([10, 20, 30])).numpy()\n"
    "    array([ 1, 20,  3])";

inline constexpr std::string_view DOC_CLAMP =
    "Clamps each element to the range `[min, max]`.\n\n"
    "Elements below `min` become `min` and elements above `max` become `max`; either limit may "
    "be omitted or `None`. With neither, the input comes back unchanged whatever its dtype (an "
    "`Array` as the very object). With a limit, the array's dtype must be `bool`, an integer "
    "dtype, `f16`, `f32` or `f64` (complex and structured dtypes are refused); the result "
    "keeps its dtype and shape.\n\n"
    "Each limit is converted once to the array's dtype: for an integer dtype a Python `int` "
    "limit must fit it (`OverflowError` otherwise: `-1` for `u8` raises), a NumPy integer "
    "keeps its low bits, and a float limit is truncated toward zero and saturated; for a float "
    "dtype it is rounded to nearest. A complex limit raises "
    "`TypeError`. With both limits, `max` below `min` after the conversion (or a `NaN` limit "
    "of a float dtype) raises `ValueError`.\n\n"
    "Args:\n"
    "    array: The array to clamp.\n"
    "    min: The lower limit, a scalar, or `None`.\n"
    "    max: The upper limit, a scalar, or `None`.\n\n"
    "Returns:\n"
    "    A lazy `Array` of the same dtype and shape, computed only when read.\n\n"
    "Example:\n"
    "    >>> voq.clamp(numpy.int32([-3, 0, 5, 10]), 0, 7).numpy()\n"
    "    array([0, 0, 5, 7], dtype=int32)";

}  // namespace voq::py
