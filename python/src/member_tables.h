// The member tables of the module: every module function, `Array` member
// and `Array` slot with its parameters, result annotation and docstring
// prose, in registration order, and the module-level texts. Included by the
// translation units that register the module and that write its records.
#pragma once

#include "members.h"

#include <iterator>

#include "archive.h"
#include "array_object.h"
#include "binding_bodies.h"
#include "create.h"
#include "operation_docs.h"
#include "ops/binary/arith_binding.h"
#include "ops/binary/bitops_binding.h"
#include "ops/comparison/compare_binding.h"
#include "ops/comparison/where_binding.h"
#include "ops/reduction/reduction_binding.h"
#include "ops/shape_ops/broadcast_binding.h"
#include "ops/shape_ops/flip_binding.h"
#include "ops/shape_ops/insert_dim_binding.h"
#include "ops/shape_ops/permute_dims_binding.h"
#include "ops/shape_ops/remove_dim_binding.h"
#include "ops/shape_ops/reshape_binding.h"
#include "ops/shape_ops/single_dim_view_binding.h"
#include "ops/unary/unary_binding.h"
#include "ops/shape_ops/slice_binding.h"
#include "ops/shape_ops/stack_binding.h"
#include "read.h"

namespace voq::py {

// ---------------------------------------------------------------------------
// Parameters and annotations.

inline constexpr std::string_view ANNOTATION_ARRAY_LIKE = "Array | numpy.typing.ArrayLike";
// One int or None, with no tuple form. It describes the `dim` of argmax, argmin, repeat, tile and
// roll, and also the `offset` and `len` of `read_array`. For those dims None does not mean "every
// dim" as it does in the reductions: the docstrings let it stand only where the array is 1-d, so
// that there is one dim to choose.
inline constexpr std::string_view ANNOTATION_OPTIONAL_INT = "int | None";
// Used where several dims can be given at once and the argument may be left out. What None selects
// depends on the function: every dim for the reductions and `flip`, but only the dims of extent 1
// for `squeeze`. Functions whose dim is required spell out the same union without None in their
// own row.
inline constexpr std::string_view ANNOTATION_DIMS = "int | tuple[int, ...] | None";
// For `cast` alone, where a dtype has to be given: `bind_cast` answers None with a TypeError
// before any conversion to a dtype is tried. The functions that read None as "no cast" take the
// optional text below.
inline constexpr std::string_view ANNOTATION_DTYPE_LIKE = "numpy.typing.DTypeLike";
// None and an argument left out mean the same here: `array_argument` tests for both nullptr and
// `Py_None` and then returns the array without a cast. A dtype that is given leads to
// `cast_dispatch` and a new `Array`, even when `value` was an `Array` already.
inline constexpr std::string_view ANNOTATION_OPTIONAL_DTYPE_LIKE = "numpy.typing.DTypeLike | None";
// The text promises a dictionary with string keys and says nothing about which keys exist; that is
// settled at run time by `parse_array_params`. In `compact` and `asarray` the params are parsed
// before the array is converted, so when both are bad the params error is the one raised.
inline constexpr std::string_view ANNOTATION_PARAMS = "dict[str, Any] | None";
// Shared by `broadcast` and `reshape`, which read a -1 entry differently. In `broadcast` it keeps
// that dimension's extent, so shape (3, 1) with (-1, 4) gives (3, 4). In `reshape` it takes what
// the other entries leave over, so 6 elements with (2, -1) give 6 / 2 = 3 and the shape (2, 3).
inline constexpr std::string_view ANNOTATION_SHAPE = "Sequence[int]";
// Wider than what `resolve_index` accepts, because the type system cannot say more. A bool passes
// as an int for a type checker but raises IndexError, a slice with a step other than 1 raises
// ValueError, and so does a tuple with two ellipses, with IndexError. Widening the accepted index
// kinds means changing `parse_index_items` along with this text.
inline constexpr std::string_view ANNOTATION_INDEX =
    "int | slice | EllipsisType | tuple[int | slice | EllipsisType, ...]";
// For reads where the index may be left out. `resolve_index` takes nullptr for "no index" and then
// fills in the whole extent of each dimension, so shape (3, 4) resolves to the ranges 0..3 and
// 0..4. None is optional only as the whole argument: as an item inside a tuple it is not an index
// and raises TypeError, where NumPy would insert a new axis.
inline constexpr std::string_view ANNOTATION_OPTIONAL_INDEX =
    "int | slice | EllipsisType | tuple[int | slice | EllipsisType, ...] | None";
// `BinaryIO` covers more than is needed here: by the `read_array` docstring the object only has to
// be readable, and one that cannot seek, such as a pipe, is read as far as it goes. `offset` and
// `mmap` apply to the two path forms alone.
inline constexpr std::string_view ANNOTATION_READER = "str | os.PathLike[str] | BinaryIO";
// The same text as for readers, but the object must meet a stronger condition that the annotation
// cannot express: `write_array` asks for one that is both writable and seekable, so a pipe that
// can be read from has no counterpart here.
inline constexpr std::string_view ANNOTATION_WRITER = "str | os.PathLike[str] | BinaryIO";
// Result text of the two reads that hand back NumPy data, `numpy()` and `__getitem__`. `plain()`
// also reads a region, but its row names no such result because it gives an uncompressed `Array`.
inline constexpr std::string_view ANNOTATION_NDARRAY = "numpy.ndarray";

// The row of functions that need nothing but the array: the unary element-wise ones, `flatten`,
// `real` and `imag`. Since a derived method drops the array parameter, methods made from such a
// function take no arguments at all, which is also what lets `real` and `imag` serve as
// properties.
inline constexpr Param PARAMS_ARRAY[] = {req("array", ANNOTATION_ARRAY_LIKE)};
// The second operand is `other` in the method form, `exponent` in `pow`.
inline constexpr Param PARAMS_TWO_OPERANDS[] = {
    req("a", ANNOTATION_ARRAY_LIKE), req("b", ANNOTATION_ARRAY_LIKE).in_method_as("other")};
// The same two positions as PARAMS_TWO_OPERANDS, so `two_operand_body` serves `power` like the
// other binary functions. Only the keyword of the method form differs: the function is called as
// `voq.power(a, b=2)`, the method as `a.pow(exponent=2)`.
inline constexpr Param PARAMS_POWER[] = {req("a", ANNOTATION_ARRAY_LIKE),
                                         req("b", ANNOTATION_ARRAY_LIKE).in_method_as("exponent")};
// `dim` can be passed by position, `keepdim` by keyword only, so `sum(a, 0, True)` does not match
// this row. Functions using it pair it with DIMS_REDUCE in their `dims_body`; the row and that
// mode have to describe the same parameters. With shape (2, 3) and dim 1 the result has shape
// (2,), or (2, 1) with `keepdim=True`.
inline constexpr Param PARAMS_REDUCE[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                          opt("dim", ANNOTATION_DIMS, "None"),
                                          kw("keepdim", "bool", "False")};
// Begins with the parameters of PARAMS_REDUCE in the same order and adds `ddof` at the end, so the
// shared positions stay alike; `std` and `var` pair it with DIMS_REDUCE_DDOF. The divisor is the
// count minus `ddof`: 4 elements are divided by 4 with the default and by 3 with `ddof=1`. It is a
// float, so a fractional correction fits the annotation.
inline constexpr Param PARAMS_REDUCE_DDOF[] = {
    req("array", ANNOTATION_ARRAY_LIKE), opt("dim", ANNOTATION_DIMS, "None"),
    kw("keepdim", "bool", "False"), kw("ddof", "float", "0.0")};
// Differs from PARAMS_REDUCE in `dim`, which is a single int: an index result refers to a position
// along one dim, and a tuple would leave it unclear which. It goes with DIMS_ARG_REDUCE, and
// leaving `dim` out is for 1-d arrays only.
inline constexpr Param PARAMS_ARG_REDUCE[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                              opt("dim", ANNOTATION_OPTIONAL_INT, "None"),
                                              kw("keepdim", "bool", "False")};
// For `flip` and `squeeze`, paired with DIMS_OPTIONAL. Leaving `dim` out and passing an empty
// tuple are different requests: `flip(a)` reverses every dim, while `flip(a, ())` names no dim and
// returns the array itself. Code that turns None into an empty tuple on the way would lose that
// difference.
inline constexpr Param PARAMS_ARRAY_OPTIONAL_DIMS[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                                       opt("dim", ANNOTATION_DIMS, "None")};
// For `insert_dim`, its alias `unsqueeze`, and `remove_dim`, paired with DIMS_REQUIRED. Negative
// values count from different shapes: from the result's when inserting, from the array's when
// removing. Inserting at -1 into shape (3,) gives a result of 2 dims, so -1 is position 1 and the
// shape becomes (3, 1); removing -1 from that gives (3,) again.
inline constexpr Param PARAMS_ARRAY_DIMS[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                              req("dim", "int | tuple[int, ...]")};
// The whole shape is one argument, not one argument per dimension, so the method form is written
// `a.reshape((2, 3))`. The row is shared by `broadcast`, where the number of entries must equal
// the number of dimensions, and `reshape`, where only the element count has to agree.
inline constexpr Param PARAMS_ARRAY_SHAPE[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                               req("shape", ANNOTATION_SHAPE)};
// The index is required and passed as one argument, a tuple when it covers several dims. Bounds
// are checked strictly: for a dim of size 3, `slice(1, 5)` raises because 5 exceeds 3, and
// `slice(-4, None)` raises because 4 counted from the end falls before index 0. NumPy would clip
// both.
inline constexpr Param PARAMS_ARRAY_INDEX[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                               req("index", ANNOTATION_INDEX)};
// `dims` is plural because it gives the complete order, not a selection: shape (2, 3, 4) with (2,
// 0, 1) becomes (4, 2, 3). The default has to stay "reverse the order", since the property `T` is
// derived from this function and has no way to pass an argument.
inline constexpr Param PARAMS_PERMUTE_DIMS[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                                opt("dims", "Sequence[int] | None", "None")};
// Shared by `repeat` and `tile`, which take the same arguments and differ only in their bodies:
// two repeats of [1, 2] give [1, 1, 2, 2] from `repeat` and [1, 2, 1, 2] from `tile`. `repeats` is
// one int for the whole dim, with no per-element counts as in NumPy.
inline constexpr Param PARAMS_REPEAT[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                          req("repeats", "int"),
                                          opt("dim", ANNOTATION_OPTIONAL_INT, "None")};
// `shift` is a signed int: the element at index i of a dim of extent n moves to (i + shift) modulo
// n. With n = 5 and a shift of 2, the element at 4 goes to 6 modulo 5 = 1; with a shift of -1, the
// element at 0 goes to 4.
inline constexpr Param PARAMS_ROLL[] = {req("array", ANNOTATION_ARRAY_LIKE), req("shift", "int"),
                                        opt("dim", ANNOTATION_OPTIONAL_INT, "None")};
// `dim0` and `dim1` are the first and the second of the two dims to exchange, not dims number 0
// and 1. Their order does not matter, and negative values count from the end: shape (2, 3, 4) with
// 0 and -1 becomes (4, 3, 2). Both are required, even for a 2-d array.
inline constexpr Param PARAMS_SWAPDIMS[] = {req("array", ANNOTATION_ARRAY_LIKE), req("dim0", "int"),
                                            req("dim1", "int")};
// The first parameter is a sequence of arrays, not one array, so no `Array` method can be derived
// from a function with this row: `method` replaces the first parameter by self. `dim` defaults to
// 0 for both users, which treat it differently: two arrays of shape (3,) give (6,) from
// `concatenate`, along the existing dim, and (2, 3) from `stack`, along a new one.
inline constexpr Param PARAMS_ARRAYS[] = {req("arrays", "Sequence[Array | numpy.typing.ArrayLike]"),
                                          opt("dim", "int", "0")};
// Here `dtype` is required and may be passed by position, unlike in `asarray` and `compact`, where
// it is a keyword. `bind_cast` fetches the two arguments by their position in this row, 0 and 1,
// so the order here and the numbers there belong together.
inline constexpr Param PARAMS_CAST[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                        req("dtype", ANNOTATION_DTYPE_LIKE)};
// `bind_dtype_sub_field` reads the name from position 1 and repeats the text "sub_field" in the
// note it attaches to a conversion error. Renaming the parameter here without changing that text
// would make the error name an argument that does not exist.
inline constexpr Param PARAMS_SUB_FIELD[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                             req("sub_field", "str")};
// Without a base the result is the natural logarithm; a base only multiplies it by 1 / ln(base).
// For base 2 the factor is about 1.4427, so the element 8 gives 2.0794 * 1.4427, about 3. As the
// factor is rounded to the dtype, exact powers of the base need not come out as exact integers.
inline constexpr Param PARAMS_LOG[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                       opt("base", "float | None", "None")};
// Each bound is optional on its own and `min` comes first. To give only an upper bound, pass it by
// name (`max=5`) or put an explicit None before it; a single positional bound is taken as the
// minimum. The annotation lists int next to float, so that integer bounds are part of the
// contract.
inline constexpr Param PARAMS_CLAMP[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                         opt("min", "float | int | None", "None"),
                                         opt("max", "float | int | None", "None")};
// Both tolerances are required, where `numpy.isclose` has defaults for them, so a call carried
// over from NumPy without tolerances fails to bind. `b` has no separate method name because no
// `Array` method is derived from this function.
inline constexpr Param PARAMS_ISCLOSE[] = {req("a", ANNOTATION_ARRAY_LIKE),
                                           req("b", ANNOTATION_ARRAY_LIKE), req("rtol", "float"),
                                           req("atol", "float")};
// The order is that of `numpy.where`: the condition, the values where it holds, the values where
// it does not. All three are required, so NumPy's one-argument form, which returns the indices of
// the true elements, does not exist here.
inline constexpr Param PARAMS_WHERE[] = {req("condition", ANNOTATION_ARRAY_LIKE),
                                         req("x", ANNOTATION_ARRAY_LIKE),
                                         req("y", ANNOTATION_ARRAY_LIKE)};
// `bind_asarray` reads these by number: the value from 0, `dtype` from 1, `params` from 2.
// Inserting or moving a parameter here shifts what those numbers mean without any error from the
// compiler. The first one is called `value`, not `array`, and that is its keyword in a call.
inline constexpr Param PARAMS_ASARRAY[] = {req("value", ANNOTATION_ARRAY_LIKE),
                                           kw("dtype", ANNOTATION_OPTIONAL_DTYPE_LIKE, "None"),
                                           kw("params", ANNOTATION_PARAMS, "None")};
// The same positions as PARAMS_ASARRAY, read by number in `bind_compact` and handed to
// `compact_impl`. The cast, if there is one, is applied before compression, so the blocks hold the
// target dtype. `Array.compact` is not derived from this row; it has its own, without `dtype`.
inline constexpr Param PARAMS_COMPACT[] = {req("array", ANNOTATION_ARRAY_LIKE),
                                           kw("dtype", ANNOTATION_OPTIONAL_DTYPE_LIKE, "None"),
                                           kw("params", ANNOTATION_PARAMS, "None")};
// Everything after the path or reader is keyword-only, since an `offset` and a `len` given by
// position would be easy to swap. Together they select the bytes of one archive: with `offset=100`
// and `len=500` it occupies bytes 100 up to, not including, 600. `offset` and `mmap` apply to a
// path only, while `len` also limits a file-like object.
inline constexpr Param PARAMS_READ_ARRAY[] = {req("path_or_reader", ANNOTATION_READER),
                                              kw("params", ANNOTATION_PARAMS, "None"),
                                              kw("offset", ANNOTATION_OPTIONAL_INT, "None"),
                                              kw("len", ANNOTATION_OPTIONAL_INT, "None"),
                                              kw("mmap", "bool", "False"),
                                              kw("validation", "str | None", "None")};
// The array comes before the destination, and `write_to` depends on that: the derived method drops
// the first parameter, which leaves the destination as its first argument, as in `a.write_to(path,
// append=True)`. With the order reversed, self would stand where the path belongs.
inline constexpr Param PARAMS_WRITE_ARRAY[] = {
    req("array", ANNOTATION_ARRAY_LIKE), req("path_or_writer", ANNOTATION_WRITER),
    kw("append", "bool", "False"), kw("params", ANNOTATION_PARAMS, "None")};

// Parameters of the methods not derived from a module function (self is
// implied).
inline constexpr Param METHOD_PARAMS_NUMPY[] = {opt("index", ANNOTATION_OPTIONAL_INDEX, "None"),
                                                kw("out", "numpy.ndarray | None", "None")};
// The index works as in `numpy()`, and the row has no `out`, because the result is a new `Array`
// and not a buffer the caller could supply.
inline constexpr Param METHOD_PARAMS_PLAIN[] = {opt("index", ANNOTATION_OPTIONAL_INDEX, "None")};
// There is no `dtype` here: `bind_array_compact` hands nullptr to `compact_impl` in its place,
// which `array_argument` takes as no cast. To change the dtype as well, cast first, as in
// `a.cast("float32").compact()`. Self is not listed but takes position 0, so `params` is found at
// position 1 in the body.
inline constexpr Param METHOD_PARAMS_COMPACT[] = {kw("params", ANNOTATION_PARAMS, "None")};

// Slot operands.
inline constexpr Param SLOT_PARAMS_KEY[] = {posonly("key", ANNOTATION_INDEX)};
// Operands of an operator arrive from the interpreter by position, so there is no keyword to
// match. The one row serves both the direct and the reflected method: in `a - 2` the operand
// `other` is on the right, in `2 - a` it is on the left. The type repeats the text of
// ANNOTATION_ARRAY_LIKE, so a change of one calls for a change of the other.
inline constexpr Param SLOT_PARAMS_OTHER[] = {posonly("other", "Array | numpy.typing.ArrayLike")};
// For the comparison methods, which CPython presents with an operand called `value` for its own
// types. The six of them share this row, because they share a single slot.
inline constexpr Param SLOT_PARAMS_VALUE[] = {posonly("value", "Array | numpy.typing.ArrayLike")};
// CPython's power slot takes three arguments: `a ** b` passes None as the third, and `pow(a, b,
// m)` passes the modulus. The second parameter is therefore listed, but its annotation allows None
// alone, as a modulo is not supported.
inline constexpr Param SLOT_PARAMS_POW[] = {posonly("value", "Array | numpy.typing.ArrayLike"),
                                            posonly("mod", "None", "None")};

// ---------------------------------------------------------------------------
// The module functions, in registration order.

inline constexpr FunctionEntry MODULE_FUNCTIONS[] = {
    fn("compact", PARAMS_COMPACT,
       "Compact any array-like object to a new [`voq.Array`][voq.Array] by compressing it into "
       "new blocks.\n\nThe input is read region by region and every block is compressed anew; "
       "`dtype` casts it first and `params` sets the block layout and codec (unset params are "
       "inherited from the input).",
       bind_compact),
    fn("read_array", PARAMS_READ_ARRAY,
       "Read an array from a `.voq` archive given by path or by a readable file-like object.\n\n"
       "`offset` is the byte position where the archive starts in a file given by path (default "
       "0) and `len` its length in bytes (default: up to the end of the file), so an archive "
       "embedded in a larger file can be read. In a file-like object the archive starts at its "
       "position and, without `len`, runs to its end where it can seek, else as far as it reads "
       "(a pipe). "
       "`mmap=True` maps a file given by path instead of copying it into memory. `offset` and "
       "`mmap` take a path only. `validation` is "
       "`\"strict\"` (the default: opening also checks every block location) or "
       "`\"minimal\"` (a block location outside the data is reported when a read reaches "
       "it). `params` are the returned array's, except its block shape, which is the "
       "archive's.",
       bind_read_array),
    fn("write_array", PARAMS_WRITE_ARRAY,
       "Write an array to a `.voq` archive given by path or by a writable, seekable file-like "
       "object.\n\n"
       "A path that exists already is refused (`FileExistsError`) unless `append=True`, which "
       "adds the array after the archives the file holds. A compressed array (from `compact` or "
       "`read_array`) is written with its own blocks as they are, so `params` apply only to an "
       "array that is encoded anew: a NumPy array, a plain array, or a lazy result of "
       "operations.",
       bind_write_array, "None"),
    fn("asarray", PARAMS_ASARRAY,
       "Convert any array-like object to a [`voq.Array`][voq.Array].\n\nA NumPy array is wrapped "
       "without copying, so later writes to it show through; an `Array` is returned as it is "
       "unless `dtype` asks for a cast.",
       bind_asarray),
    fn("cast", PARAMS_CAST,
       "Cast an array lazily to another dtype.\n\n"
       "`dtype` is anything `numpy.dtype()` takes: a type (`numpy.uint8`, `float`), a name "
       "(`\"uint8\"`, `\"float32\"`) or a NumPy type code, where the number counts bytes "
       "(`\"u1\"` is `uint8`, `\"u8\"` is `uint64`, `\"f2\"` is `float16`). The dtype "
       "names that `repr` shows (`u8`, `i16`, `f16`, `Complex<f32>`) count bits and are not "
       "taken.",
       bind_cast),
    fn("add", PARAMS_TWO_OPERANDS,
       "Element-wise addition of two arrays.\n\nOperands of different dtypes are cast to a common "
       "dtype by the safe casting rules (two `bool` operands add as `u8`) and broadcast following "
       "numpy rules. Integer sums wrap on overflow.",
       two_operand_body<op_add>),
    fn("divide", PARAMS_TWO_OPERANDS,
       "Element-wise (true) division of two arrays (`a / b`).\n\nFloat and complex dtypes only: "
       "integer and `bool` operands are cast to the narrowest float dtype the safe casting rules "
       "allow (two `i32` arrays divide as `f64`).",
       two_operand_body<op_divide>),
    fn("floor_divide", PARAMS_TWO_OPERANDS,
       "Element-wise integer division of two arrays (`a // b`).\n\nInteger dtypes (`bool` counts "
       "as `u8`). The quotient is truncated toward zero, so unlike Python's `//` a negative "
       "quotient rounds up: `-7 // 2` gives `-3`. A zero divisor, or the most negative value of a "
       "signed dtype divided by -1, makes the read that meets it raise the module's panic "
       "exception `InternalPanic` (\"attempt to divide by zero\", \"attempt to divide with "
       "overflow\"), which derives from `BaseException`: `except Exception` does not catch it.",
       two_operand_body<op_floor_divide>),
    fn("multiply", PARAMS_TWO_OPERANDS,
       "Element-wise multiplication of two arrays.\n\nOperands of different dtypes are cast to a "
       "common dtype by the safe casting rules and broadcast following numpy rules. Integer "
       "products wrap on overflow.",
       two_operand_body<op_multiply>),
    fn("power", PARAMS_POWER,
       "Element-wise exponentiation (`a` raised to the power `b`).\n\nAn integer base with an "
       "unsigned integer exponent gives an integer that wraps on overflow; other pairs compute in "
       "`f32` or `f64` with the C library's `pow`. A scalar exponent 2 or 0.5 is computed as a "
       "square or a square root.",
       two_operand_body<op_power>),
    fn("subtract", PARAMS_TWO_OPERANDS,
       "Element-wise subtraction of two arrays (`a - b`).\n\nOperands of different dtypes are cast "
       "to a common dtype by the safe casting rules and broadcast following numpy rules. Integer "
       "differences wrap on overflow.",
       two_operand_body<op_subtract>),
    fn("bitwise_and", PARAMS_TWO_OPERANDS,
       "Element-wise bitwise AND of two arrays.\n\n`bool` and integer dtypes only, cast to a "
       "common dtype by the safe casting rules.",
       two_operand_body<op_bitwise_and>),
    fn("bitwise_left_shift", PARAMS_TWO_OPERANDS,
       "Element-wise left shift (`a << b`).\n\nInteger dtypes (`bool` counts as `u8`). The shift "
       "amount is taken modulo the bit width (shifting a `u8` by 8 leaves it unchanged).",
       two_operand_body<op_bitwise_left_shift>),
    fn("bitwise_not", PARAMS_ARRAY,
       "Element-wise bitwise NOT (one's complement).\n\n`bool` and integer dtypes only; for `bool` "
       "it is the logical NOT.",
       one_array_body<unary_impl_of<UnaryBinding::BitwiseNot>>),
    fn("bitwise_or", PARAMS_TWO_OPERANDS,
       "Element-wise bitwise OR of two arrays.\n\n`bool` and integer dtypes only, cast to a common "
       "dtype by the safe casting rules.",
       two_operand_body<op_bitwise_or>),
    fn("bitwise_right_shift", PARAMS_TWO_OPERANDS,
       "Element-wise right shift (`a >> b`).\n\nInteger dtypes (`bool` counts as `u8`); signed "
       "values shift arithmetically (the sign is kept). The shift amount is taken modulo the bit "
       "width.",
       two_operand_body<op_bitwise_right_shift>),
    fn("bitwise_rotate_left", PARAMS_TWO_OPERANDS,
       "Element-wise bitwise left rotation.\n\n`a` has an integer dtype, which the result keeps; "
       "`b`, the amount, must cast safely to `u32` (a Python `int` does not: pass an unsigned "
       "array or a numpy `uint32`). The amount is taken modulo the bit width.",
       two_operand_body<op_bitwise_rotate_left>),
    fn("bitwise_rotate_right", PARAMS_TWO_OPERANDS,
       "Element-wise bitwise right rotation.\n\n`a` has an integer dtype, which the result keeps; "
       "`b`, the amount, must cast safely to `u32` (a Python `int` does not: pass an unsigned "
       "array or a numpy `uint32`). The amount is taken modulo the bit width.",
       two_operand_body<op_bitwise_rotate_right>),
    fn("bitwise_xor", PARAMS_TWO_OPERANDS,
       "Element-wise bitwise XOR of two arrays.\n\n`bool` and integer dtypes only, cast to a "
       "common dtype by the safe casting rules.",
       two_operand_body<op_bitwise_xor>),
    fn("count_ones", PARAMS_ARRAY,
       "Counts the number of set bits (`1`s) in each element (population count).\n\nInteger dtypes "
       "only; the counts are `u32`.",
       one_array_body<unary_impl_of<UnaryBinding::CountOnes>>),
    fn("count_zeros", PARAMS_ARRAY,
       "Counts the number of unset bits (`0`s) in each element.\n\nInteger dtypes only; the counts "
       "are `u32`.",
       one_array_body<unary_impl_of<UnaryBinding::CountZeros>>),
    fn("leading_zeros", PARAMS_ARRAY,
       "Counts the number of leading zero bits in each element.\n\nInteger dtypes only; the counts "
       "are `u32`.",
       one_array_body<unary_impl_of<UnaryBinding::LeadingZeros>>),
    fn("logical_and", PARAMS_TWO_OPERANDS,
       "Element-wise logical AND of two arrays.\n\nEach operand is converted to `bool` first "
       "(nonzero is `True`, complex included); the result is `bool`.",
       two_operand_body<op_logical_and>),
    fn("logical_not", PARAMS_ARRAY,
       "Element-wise logical NOT.\n\nThe operand is converted to `bool` first (nonzero is `True`, "
       "complex included); the result is `bool`.",
       one_array_body<unary_impl_of<UnaryBinding::LogicalNot>>),
    fn("logical_or", PARAMS_TWO_OPERANDS,
       "Element-wise logical OR of two arrays.\n\nEach operand is converted to `bool` first "
       "(nonzero is `True`, complex included); the result is `bool`.",
       two_operand_body<op_logical_or>),
    fn("logical_xor", PARAMS_TWO_OPERANDS,
       "Element-wise logical XOR of two arrays.\n\nEach operand is converted to `bool` first "
       "(nonzero is `True`, complex included); the result is `bool`.",
       two_operand_body<op_logical_xor>),
    fn("reverse_bits", PARAMS_ARRAY,
       "Reverses the bit order of each element.\n\nInteger dtypes only; the dtype is kept.",
       one_array_body<unary_impl_of<UnaryBinding::ReverseBits>>),
    fn("swap_bytes", PARAMS_ARRAY,
       "Reverses the byte order of each element.\n\nInteger dtypes only; the dtype is kept.",
       one_array_body<unary_impl_of<UnaryBinding::SwapBytes>>),
    fn("trailing_zeros", PARAMS_ARRAY,
       "Counts the number of trailing zero bits in each element.\n\nInteger dtypes only; the "
       "counts are `u32`.",
       one_array_body<unary_impl_of<UnaryBinding::TrailingZeros>>),
    fn("where", PARAMS_WHERE, DOC_WHERE, bind_where),
    fn("equal", PARAMS_TWO_OPERANDS, DOC_EQUAL, bind_comparison<Py_EQ>),
    fn("greater", PARAMS_TWO_OPERANDS, DOC_GREATER, bind_comparison<Py_GT>),
    fn("greater_equal", PARAMS_TWO_OPERANDS, DOC_GREATER_EQUAL, bind_comparison<Py_GE>),
    fn("isclose", PARAMS_ISCLOSE, DOC_ISCLOSE, bind_isclose),
    fn("less", PARAMS_TWO_OPERANDS, DOC_LESS, bind_comparison<Py_LT>),
    fn("less_equal", PARAMS_TWO_OPERANDS, DOC_LESS_EQUAL, bind_comparison<Py_LE>),
    fn("maximum", PARAMS_TWO_OPERANDS, DOC_MAXIMUM, two_operand_body<op_maximum>),
    fn("minimum", PARAMS_TWO_OPERANDS, DOC_MINIMUM, two_operand_body<op_minimum>),
    fn("not_equal", PARAMS_TWO_OPERANDS, DOC_NOT_EQUAL, bind_comparison<Py_NE>),
    fn("broadcast", PARAMS_ARRAY_SHAPE,
       "Expands an array to a larger shape by repeating elements along length-1 dimensions.\n\n"
       "`shape` has one entry per dimension of the array; -1 keeps that extent, and only an "
       "extent of 1 can change (to any length, 0 included). Nothing is copied: the result is a "
       "lazy view.",
       bind_broadcast),
    fn("concatenate", PARAMS_ARRAYS,
       "Joins a sequence of arrays along an existing dim.\n\nEvery array must have the same "
       "dtype and dimension count, and the same extents on every dim but `dim` (negative dims "
       "count from the end); dtypes are never promoted. The result is a lazy view; a single "
       "array is returned itself.\n\n>>> voq.concatenate([numpy.arange(3), numpy.arange(2)])"
       ".numpy()\narray([0, 1, 2, 0, 1])",
       bind_concatenate),
    fn("flatten", PARAMS_ARRAY,
       "Collapses an array into a single dimension.\n\nThe elements keep their row-major order; "
       "this is `reshape` to the element count, so a 1-d array is returned itself and a 0-d "
       "array becomes shape (1,).\n\n>>> voq.flatten(numpy.ones((2, 3))).shape\n(6,)",
       one_array_body<flatten_impl>),
    fn("flip", PARAMS_ARRAY_OPTIONAL_DIMS,
       "Reverses the order of elements along the given dim.\n\n`dim` is one dim, a tuple of dims "
       "or None (every dim); negative dims count from the end. The result is a lazy view: element "
       "i along a flipped dim of extent n is element n - 1 - i of `array`. An empty tuple returns "
       "`array` itself.\n\n>>> voq.flip(numpy.array([1, 2, 3, 4])).numpy()\narray([4, 3, 2, 1])",
       dims_body<flip_impl, DIMS_OPTIONAL>),
    fn("insert_dim", PARAMS_ARRAY_DIMS,
       "Inserts new length-1 dimensions at specified positions in an array's shape.\n\n"
       "`dim` is one position or a tuple of positions in the result's shape (negative ones count "
       "from its end), as NumPy's `expand_dims` takes them.",
       dims_body<insert_dim_impl, DIMS_REQUIRED>),
    fn("permute_dims", PARAMS_PERMUTE_DIMS,
       "Reorders the dims of an array (generalized transpose).\n\n"
       "Dimension j of the result is dimension `dims[j]` of the array; without `dims` the order is "
       "reversed. Nothing is copied: the result is a lazy view.",
       bind_permute_dims),
    fn("remove_dim", PARAMS_ARRAY_DIMS,
       "Removes length-1 dimensions from an array's shape.\n\n"
       "`dim` is one dimension or a tuple of dimensions of the array (negative ones count from the "
       "end); each must have extent 1.",
       dims_body<remove_dim_impl, DIMS_REQUIRED>),
    fn("repeat", PARAMS_REPEAT,
       "Repeats each element along the given dim.\n\nEvery element of `array` appears `repeats` "
       "times in a row along `dim`, which may be omitted for a 1-d array. The result is a lazy "
       "view; 1 repeat returns `array` itself.\n\n>>> voq.repeat(numpy.array([1, 2, 3]), 2)"
       ".numpy()\narray([1, 1, 2, 2, 3, 3])",
       bind_repeat),
    fn("reshape", PARAMS_ARRAY_SHAPE,
       "Reinterprets an array with a different shape.\n\n`shape` is one int or a tuple of ints "
       "with the same element count as `array`; one entry may be -1 and takes the rest. The "
       "elements keep their row-major order. The result is a lazy view; the array's own shape "
       "returns it itself.\n\n>>> voq.reshape(numpy.arange(6), (2, -1)).shape\n(2, 3)",
       bind_reshape),
    fn("roll", PARAMS_ROLL,
       "Rolls elements along a dim, wrapping around at the boundary.\n\nElements move `shift` "
       "places towards larger indices (negative shifts move them back); `dim` may be omitted for "
       "a 1-d array. The result is a lazy view; a shift of 0 returns `array` itself.\n\n"
       ">>> voq.roll(numpy.arange(5), 2).numpy()\narray([3, 4, 0, 1, 2])",
       bind_roll),
    fn("slice", PARAMS_ARRAY_INDEX,
       "Selects a sub-region of an array as a lazy view.\n\n`index` is an int, a slice of step "
       "1, `...`, or a tuple of these, as for `Array.numpy()`. Unlike NumPy, bounds are strict: "
       "an index or slice end outside the dim raises IndexError instead of being clipped. Dims "
       "indexed by an int are removed.\n\n>>> voq.slice(numpy.arange(12).reshape(3, 4), "
       "(1, slice(1, 3))).numpy()\narray([5, 6])",
       bind_slice),
    fn("squeeze", PARAMS_ARRAY_OPTIONAL_DIMS,
       "Removes length-1 dimensions from an array's shape.\n\n"
       "Without `dim` every dimension of extent 1 goes; with it, as `remove_dim`.",
       dims_body<squeeze_impl, DIMS_OPTIONAL>),
    fn("stack", PARAMS_ARRAYS,
       "Joins a sequence of arrays along a **new** dim.\n\nEvery array must have the same shape "
       "and dtype; dtypes are never promoted. The new dim is inserted at `dim`, which may be "
       "negative to count from the end of the result. The result is a lazy view.\n\n"
       ">>> voq.stack([numpy.arange(3), numpy.arange(3)], dim=1).shape\n(3, 2)",
       bind_stack),
    fn("swapdims", PARAMS_SWAPDIMS,
       "Swaps two dims of an array.\n\nNegative dims count from the end. Nothing is copied: "
       "the result is a lazy view.",
       bind_swapdims),
    fn("tile", PARAMS_REPEAT,
       "Replicates the array along a single dim.\n\nThe whole of `array` appears `repeats` "
       "times one after the other along `dim`, which may be omitted for a 1-d array; no dims are "
       "added. The result is a lazy view; 1 repeat returns `array` itself.\n\n"
       ">>> voq.tile(numpy.array([1, 2, 3]), 2).numpy()\narray([1, 2, 3, 1, 2, 3])",
       bind_tile),
    fn("unsqueeze", PARAMS_ARRAY_DIMS,
       "Inserts new length-1 dimensions at specified positions in an array's shape. Alias for "
       "[`voq.insert_dim()`][voq.insert_dim].",
       dims_body<insert_dim_impl, DIMS_REQUIRED>),
    fn("absolute", PARAMS_ARRAY,
       "Computes the absolute value of each element.\n\nSigned integer, float and complex dtypes; "
       "a complex element gives its magnitude as `f32` or `f64`. The most negative value of a "
       "signed dtype is its own result (it wraps).",
       one_array_body<unary_impl_of<UnaryBinding::Absolute>>),
    fn("acos", PARAMS_ARRAY,
       "Computes the arccosine of each element; output is in radians in `[0, pi]`.\n\nFloat dtypes "
       "(`f16`, `f32`, `f64`); integer and `bool` inputs are cast to the narrowest of them the "
       "safe casting rules allow (`i8` to `f16`, `i32` to `f64`).",
       one_array_body<unary_impl_of<UnaryBinding::Acos>>),
    fn("asin", PARAMS_ARRAY,
       "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`.\n\nFloat "
       "dtypes (`f16`, `f32`, `f64`); integer and `bool` inputs are cast to the narrowest of them "
       "the safe casting rules allow (`i8` to `f16`, `i32` to `f64`).",
       one_array_body<unary_impl_of<UnaryBinding::Asin>>),
    fn("atan", PARAMS_ARRAY,
       "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`.\n\nFloat "
       "dtypes (`f16`, `f32`, `f64`); integer and `bool` inputs are cast to the narrowest of them "
       "the safe casting rules allow (`i8` to `f16`, `i32` to `f64`).",
       one_array_body<unary_impl_of<UnaryBinding::Atan>>),
    fn("ceil", PARAMS_ARRAY,
       "Rounds each element up to the nearest integer (towards +inf).\n\nFloat dtypes only (`f16`, "
       "`f32`, `f64`); the dtype is kept.",
       one_array_body<unary_impl_of<UnaryBinding::Ceil>>),
    fn("cos", PARAMS_ARRAY,
       "Computes the cosine of each element (input in radians).\n\nFloat dtypes (`f16`, `f32`, "
       "`f64`); integer and `bool` inputs are cast to the narrowest of them the safe casting rules "
       "allow (`i8` to `f16`, `i32` to `f64`).",
       one_array_body<unary_impl_of<UnaryBinding::Cos>>),
    fn("exp", PARAMS_ARRAY,
       "Computes the natural exponential (`e^x`) of each element.\n\nFloat dtypes (`f16`, `f32`, "
       "`f64`); integer and `bool` inputs are cast to the narrowest of them the safe casting rules "
       "allow (`i8` to `f16`, `i32` to `f64`).",
       one_array_body<unary_impl_of<UnaryBinding::Exp>>),
    fn("floor", PARAMS_ARRAY,
       "Rounds each element down to the nearest integer (towards -inf).\n\nFloat dtypes only "
       "(`f16`, `f32`, `f64`); the dtype is kept.",
       one_array_body<unary_impl_of<UnaryBinding::Floor>>),
    fn("log", PARAMS_LOG,
       "Computes the logarithm of each element.\n\nWithout `base` (or with `None`) the natural "
       "logarithm; with a base, the natural logarithm times `1 / ln(base)`, a factor computed once "
       "in `f64` and rounded to the dtype. Float dtypes (`f16`, `f32`, `f64`); integer and `bool` "
       "inputs are cast to the narrowest of them the safe casting rules allow (`i8` to `f16`, "
       "`i32` to `f64`).",
       bind_log),
    fn("negative", PARAMS_ARRAY,
       "Arithmetic negation applied element-wise (`-array`).\n\nSigned integer, float and complex "
       "dtypes; unsigned and `bool` inputs are cast to the narrowest signed or float dtype that "
       "holds them (`u8` to `i16`, `u64` to `f64`, `bool` to `i8`). The most negative value of a "
       "signed dtype is its own negation (it wraps).",
       one_array_body<unary_impl_of<UnaryBinding::Negative>>),
    fn("round", PARAMS_ARRAY,
       "Rounds each element to the nearest integer.\n\nHalfway values round away from zero (numpy "
       "rounds them to even). Float dtypes only (`f16`, `f32`, `f64`); the dtype is kept.",
       one_array_body<unary_impl_of<UnaryBinding::Round>>),
    fn("sign", PARAMS_ARRAY,
       "Returns the sign of each element.\n\nIntegers give -1, 0 or 1 (unsigned 0 or 1). Floats "
       "give -1.0 or 1.0 from the sign bit, so `-0.0` gives -1.0 and `0.0` gives 1.0, and `NaN` "
       "gives `NaN`. Integer and float dtypes; the dtype is kept.",
       one_array_body<unary_impl_of<UnaryBinding::Sign>>),
    fn("sin", PARAMS_ARRAY,
       "Computes the sine of each element (input in radians).\n\nFloat dtypes (`f16`, `f32`, "
       "`f64`); integer and `bool` inputs are cast to the narrowest of them the safe casting rules "
       "allow (`i8` to `f16`, `i32` to `f64`).",
       one_array_body<unary_impl_of<UnaryBinding::Sin>>),
    fn("sqrt", PARAMS_ARRAY,
       "Computes the square root of each element.\n\nFloat dtypes (`f16`, `f32`, `f64`); integer "
       "and `bool` inputs are cast to the narrowest of them the safe casting rules allow (`i8` to "
       "`f16`, `i32` to `f64`). A negative input gives `NaN`.",
       one_array_body<unary_impl_of<UnaryBinding::Sqrt>>),
    fn("square", PARAMS_ARRAY,
       "Squares each element (`x * x`).\n\nInteger, float and complex dtypes; the dtype is kept "
       "and integer squares wrap on overflow.",
       one_array_body<unary_impl_of<UnaryBinding::Square>>),
    fn("tan", PARAMS_ARRAY,
       "Computes the tangent of each element (input in radians).\n\nFloat dtypes (`f16`, `f32`, "
       "`f64`); integer and `bool` inputs are cast to the narrowest of them the safe casting rules "
       "allow (`i8` to `f16`, `i32` to `f64`).",
       one_array_body<unary_impl_of<UnaryBinding::Tan>>),
    fn("is_finite", PARAMS_ARRAY,
       "Tests whether each element is finite (not `+/-inf` and not `NaN`).\n\nFloat dtypes only "
       "(`f16`, `f32`, `f64`); the result is `bool`.",
       one_array_body<unary_impl_of<UnaryBinding::IsFinite>>),
    fn("is_infinite", PARAMS_ARRAY,
       "Tests whether each element is infinite (`+inf` or `-inf`).\n\nFloat dtypes only (`f16`, "
       "`f32`, `f64`); the result is `bool`.",
       one_array_body<unary_impl_of<UnaryBinding::IsInfinite>>),
    fn("is_nan", PARAMS_ARRAY,
       "Tests whether each element is `NaN` (not a number).\n\nFloat dtypes only (`f16`, `f32`, "
       "`f64`); the result is `bool`.",
       one_array_body<unary_impl_of<UnaryBinding::IsNan>>),
    fn("all", PARAMS_REDUCE,
       "Reduces one or more dims with logical AND: returns `True` if all elements are "
       "truthy.\n\n`dim` is one dim or a tuple of dims (negative ones count from the end); without "
       "it every dim is reduced. With `keepdim=True` the reduced dims stay as dims of extent 1. "
       "Elements are converted to `bool` first; the result is `bool`.",
       dims_body<reduce_all, DIMS_REDUCE>),
    fn("any", PARAMS_REDUCE,
       "Reduces one or more dims with logical OR: returns `True` if any element is "
       "truthy.\n\n`dim` is one dim or a tuple of dims (negative ones count from the end); without "
       "it every dim is reduced. With `keepdim=True` the reduced dims stay as dims of extent 1. "
       "Elements are converted to `bool` first; the result is `bool`.",
       dims_body<reduce_any, DIMS_REDUCE>),
    fn("argmax", PARAMS_ARG_REDUCE,
       "Returns the index of the maximum element along a single dim.\n\n`dim` is one dim (negative "
       "counts from the end), required unless the array is 1-d; with `keepdim=True` it stays as a "
       "dim of extent 1. The first maximum wins, and a `NaN` counts as the maximum. All dtypes but "
       "complex; the indices are `u64`.",
       dims_body<reduce_argmax, DIMS_ARG_REDUCE>),
    fn("argmin", PARAMS_ARG_REDUCE,
       "Returns the index of the minimum element along a single dim.\n\n`dim` is one dim (negative "
       "counts from the end), required unless the array is 1-d; with `keepdim=True` it stays as a "
       "dim of extent 1. The first minimum wins, and a `NaN` counts as the minimum. All dtypes but "
       "complex; the indices are `u64`.",
       dims_body<reduce_argmin, DIMS_ARG_REDUCE>),
    fn("clamp", PARAMS_CLAMP, DOC_CLAMP, bind_clamp),
    fn("max", PARAMS_REDUCE,
       "Reduces one or more dims by taking the maximum element.\n\n`dim` is one dim or a tuple of "
       "dims (negative ones count from the end); without it every dim is reduced. With "
       "`keepdim=True` the reduced dims stay as dims of extent 1. All dtypes but complex; the "
       "dtype is kept, and a `NaN` makes the result `NaN`.",
       dims_body<reduce_max, DIMS_REDUCE>),
    fn("mean", PARAMS_REDUCE,
       "Computes the arithmetic mean along one or more dims.\n\n`dim` is one dim or a tuple of "
       "dims (negative ones count from the end); without it every dim is reduced. With "
       "`keepdim=True` the reduced dims stay as dims of extent 1. Integers and `bool` give `f64`; "
       "floats and complex keep their dtype.",
       dims_body<reduce_mean, DIMS_REDUCE>),
    fn("min", PARAMS_REDUCE,
       "Reduces one or more dims by taking the minimum element.\n\n`dim` is one dim or a tuple of "
       "dims (negative ones count from the end); without it every dim is reduced. With "
       "`keepdim=True` the reduced dims stay as dims of extent 1. All dtypes but complex; the "
       "dtype is kept, and a `NaN` makes the result `NaN`.",
       dims_body<reduce_min, DIMS_REDUCE>),
    fn("product", PARAMS_REDUCE,
       "Reduces one or more dims by multiplying all elements.\n\n`dim` is one dim or a tuple of "
       "dims (negative ones count from the end); without it every dim is reduced. With "
       "`keepdim=True` the reduced dims stay as dims of extent 1. Signed integers multiply in "
       "`i64` and unsigned integers in `u64`, wrapping on overflow; floats and complex keep their "
       "dtype. `bool` is refused.",
       dims_body<reduce_product, DIMS_REDUCE>),
    fn("std", PARAMS_REDUCE_DDOF,
       "Computes the standard deviation along one or more dims.\n\n`dim` is one dim or a tuple of "
       "dims (negative ones count from the end); without it every dim is reduced. With "
       "`keepdim=True` the reduced dims stay as dims of extent 1. The divisor is the element count "
       "minus `ddof`. Integers and `bool` give `f64`, real floats keep their dtype and complex "
       "gives the float dtype of its parts.",
       dims_body<reduce_std, DIMS_REDUCE_DDOF>),
    fn("sum", PARAMS_REDUCE,
       "Reduces one or more dims by summing all elements.\n\n`dim` is one dim or a tuple of dims "
       "(negative ones count from the end); without it every dim is reduced. With `keepdim=True` "
       "the reduced dims stay as dims of extent 1. Signed integers sum in `i64`, unsigned integers "
       "and `bool` in `u64`, wrapping on overflow; floats and complex keep their dtype.",
       dims_body<reduce_sum, DIMS_REDUCE>),
    fn("var", PARAMS_REDUCE_DDOF,
       "Computes the variance along one or more dims.\n\n`dim` is one dim or a tuple of dims "
       "(negative ones count from the end); without it every dim is reduced. With `keepdim=True` "
       "the reduced dims stay as dims of extent 1. The divisor is the element count minus `ddof`. "
       "Integers and `bool` give `f64`, real floats keep their dtype and complex gives the float "
       "dtype of its parts.",
       dims_body<reduce_var, DIMS_REDUCE_DDOF>),
    fn("dtype_sub_field", PARAMS_SUB_FIELD, "View one field of a struct dtype as an array.",
       bind_dtype_sub_field),
    fn("imag", PARAMS_ARRAY,
       "Extracts the imaginary part of each complex element.\n\nComplex dtypes only; "
       "`Complex<f32>` gives `f32` and `Complex<f64>` gives `f64`.",
       one_array_body<unary_impl_of<UnaryBinding::Imag>>),
    fn("real", PARAMS_ARRAY,
       "Extracts the real part of each complex element.\n\nComplex dtypes only; `Complex<f32>` "
       "gives `f32` and `Complex<f64>` gives `f64`.",
       one_array_body<unary_impl_of<UnaryBinding::Real>>),
};
// A row added or removed stops the build here until the count is changed too, which catches a
// function lost in an edit or a merge. It checks the number only: a row that is replaced, renamed
// or moved passes, so the order and the names need care of their own.
static_assert(std::size(MODULE_FUNCTIONS) == 89);

// ---------------------------------------------------------------------------
// The members of `Array`, in table order. A method row derived from a
// function (`method`) takes the function's parameters after the array, its
// body and result; only the one sentence of its docstring is its own.
constexpr FunctionEntry method(std::string_view name, std::string_view function,
                               std::string_view doc) {
  // `function` is the key of the lookup and `name` what Python sees on `Array`. They differ for
  // `write_to` (`write_array`), `pow` (`power`), `abs` (`absolute`) and `prod` (`product`), so
  // swapping the two strings looks for a function that is not in the table. The lookup runs while
  // ARRAY_MEMBERS is initialised as a constant, so MODULE_FUNCTIONS has to be complete above this
  // point.
  return method_of(function_row(MODULE_FUNCTIONS, function), name, doc);
}
// A property is read without a call, so it can pass no arguments beyond the array. That suits only
// functions whose other parameters may all be left out: `real` and `imag` have no others, and
// `permute_dims` has the optional `dims`. A function with a required parameter, such as `reshape`,
// cannot be used here.
constexpr FunctionEntry property(std::string_view name, std::string_view function,
                                 std::string_view doc) {
  // The getter runs the body of the function row it is made from, so attribute and function cannot
  // drift apart. `a.T` on shape (2, 3, 4) is `permute_dims` without `dims`, which gives (4, 3, 2)
  // as a lazy view, and a change to what that function does by default changes `T` with it.
  return getter_of(function_row(MODULE_FUNCTIONS, function), name, doc);
}

// Rows of two sorts stand side by side. The getters, `item`, `numpy`, `plain` and `compact` carry
// their own body and parameters; the `method` and `property` rows borrow them, so that `prod` runs
// `reduce_product` with `dim` and `keepdim` as `product` declares them. Not every module function
// has a method: comparisons, bitwise operations and `floor_divide` are reached on an `Array`
// through the operators in ARRAY_SLOTS.
inline constexpr FunctionEntry ARRAY_MEMBERS[] = {
    getter("shape", "tuple[int, ...]", "The extents of the array, one per dimension.",
           on_self<array_get_shape>),
    getter("ndim", "int", "The number of dimensions (0 to 8).", on_self<array_get_ndim>),
    getter("size", "int", "The number of elements.", on_self<array_get_size>),
    getter("dtype", "numpy.dtype", "The element type as a NumPy dtype.", on_self<array_get_dtype>),
    fn("numpy", METHOD_PARAMS_NUMPY,
       "Read the array, or the region selected by `index`, into a NumPy array (new, or `out`).",
       bind_array_numpy, ANNOTATION_NDARRAY),
    noargs("item", "Read a zero-dimensional array as a Python scalar.", on_self<bind_array_item>,
           "bool | int | float | complex | tuple"),
    fn("plain", METHOD_PARAMS_PLAIN,
       "Read the array, or the region selected by `index`, into a new uncompressed array.",
       bind_array_plain),
    fn("compact", METHOD_PARAMS_COMPACT,
       "Copies the data of an array into a new compact array by compressing it into new "
       "blocks. See [`voq.compact()`][voq.compact].",
       bind_array_compact),
    method("write_to", "write_array",
           "Write the array to a `.voq` archive.\n\nSee [`voq.write_array()`][voq.write_array]: "
           "`params` apply only when the array is encoded anew; a compressed array is written "
           "with its own blocks."),
    method("add", "add", "Element-wise addition of two arrays. See [`voq.add()`][voq.add]."),
    method("subtract", "subtract",
           "Element-wise subtraction of two arrays. See [`voq.subtract()`][voq.subtract]."),
    method("multiply", "multiply",
           "Element-wise multiplication of two arrays. See [`voq.multiply()`][voq.multiply]."),
    method("divide", "divide",
           "Element-wise division of two arrays. See [`voq.divide()`][voq.divide]."),
    method("pow", "power",
           "Element-wise exponentiation (`a ** b`). See [`voq.power()`][voq.power]."),
    method("negative", "negative",
           "Arithmetic negation applied element-wise. See [`voq.negative()`][voq.negative]."),
    method("abs", "absolute",
           "Computes the absolute value of each element. See [`voq.absolute()`][voq.absolute]."),
    method("exp", "exp",
           "Computes the natural exponential (`e^x`) of each element. See [`voq.exp()`][voq.exp]."),
    method("sqrt", "sqrt",
           "Computes the square root of each element. See [`voq.sqrt()`][voq.sqrt]."),
    method("square", "square", "Squares each element (`x * x`). See [`voq.square()`][voq.square]."),
    method("ceil", "ceil",
           "Rounds each element up to the nearest integer (towards +inf). See "
           "[`voq.ceil()`][voq.ceil]."),
    method("floor", "floor",
           "Rounds each element down to the nearest integer (towards -inf). See "
           "[`voq.floor()`][voq.floor]."),
    method("round", "round",
           "Rounds each element to the nearest integer. See [`voq.round()`][voq.round]."),
    method("all", "all",
           "Reduces one or more dims with logical AND: returns `True` if all elements are truthy. "
           "See [`voq.all()`][voq.all]."),
    method("any", "any",
           "Reduces one or more dims with logical OR: returns `True` if any element is truthy. See "
           "[`voq.any()`][voq.any]."),
    method("max", "max",
           "Reduces one or more dims by taking the maximum element. See [`voq.max()`][voq.max]."),
    method("min", "min",
           "Reduces one or more dims by taking the minimum element. See [`voq.min()`][voq.min]."),
    method("argmax", "argmax",
           "Returns the index of the maximum element along a single dim. See "
           "[`voq.argmax()`][voq.argmax]."),
    method("argmin", "argmin",
           "Returns the index of the minimum element along a single dim. See "
           "[`voq.argmin()`][voq.argmin]."),
    method("sum", "sum",
           "Reduces one or more dims by summing all elements. See [`voq.sum()`][voq.sum]."),
    method("mean", "mean",
           "Computes the arithmetic mean along one or more dims. See [`voq.mean()`][voq.mean]."),
    method("prod", "product",
           "Reduces one or more dims by multiplying all elements. See "
           "[`voq.product()`][voq.product]."),
    method("std", "std",
           "Computes the standard deviation along one or more dims. See [`voq.std()`][voq.std]."),
    method("var", "var",
           "Computes the variance along one or more dims. See [`voq.var()`][voq.var]."),
    method("cast", "cast",
           "Casts each element of the array to a new dtype. See [`voq.cast()`][voq.cast]."),
    method("reshape", "reshape",
           "Reinterprets an array with a different shape. See [`voq.reshape()`][voq.reshape]."),
    method("flatten", "flatten",
           "Collapses the array into a single dimension. See [`voq.flatten()`][voq.flatten]."),
    method("permute_dims", "permute_dims",
           "Reorders the dims of an array (generalized transpose). See "
           "[`voq.permute_dims()`][voq.permute_dims]."),
    method("swapdims", "swapdims",
           "Swaps two dims of an array. See [`voq.swapdims()`][voq.swapdims]."),
    property("T", "permute_dims", "The array with its dimensions reversed."),
    method("broadcast", "broadcast",
           "Expands the array to a larger shape by repeating elements along length-1 dimensions. "
           "See [`voq.broadcast()`][voq.broadcast]."),
    method("slice", "slice",
           "Selects a sub-region of the array as a lazy view. See [`voq.slice()`][voq.slice]."),
    method(
        "squeeze", "squeeze",
        "Removes length-1 dimensions from the array's shape. See [`voq.squeeze()`][voq.squeeze]."),
    method("unsqueeze", "unsqueeze",
           "Inserts new length-1 dimensions at specified positions in the array's shape. See "
           "[`voq.unsqueeze()`][voq.unsqueeze]."),
    method("repeat", "repeat",
           "Repeats each element along the given dim. See [`voq.repeat()`][voq.repeat]."),
    method("flip", "flip",
           "Reverses the order of elements along the given dim. See [`voq.flip()`][voq.flip]."),
    method("roll", "roll",
           "Rolls elements along a dim, wrapping at the boundary. See [`voq.roll()`][voq.roll]."),
    method("tile", "tile",
           "Replicates the array along a single dim. See [`voq.tile()`][voq.tile]."),
    property("real", "real", "The element-wise real part."),
    property("imag", "imag", "The element-wise imaginary part."),
    method("sin", "sin",
           "Computes the sine of each element (input in radians). See [`voq.sin()`][voq.sin]."),
    method("cos", "cos",
           "Computes the cosine of each element (input in radians). See [`voq.cos()`][voq.cos]."),
    method("tan", "tan",
           "Computes the tangent of each element (input in radians). See [`voq.tan()`][voq.tan]."),
    method("asin", "asin",
           "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`. See "
           "[`voq.asin()`][voq.asin]."),
    method("acos", "acos",
           "Computes the arccosine of each element; output is in radians in `[0, pi]`. See "
           "[`voq.acos()`][voq.acos]."),
    method("atan", "atan",
           "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`. See "
           "[`voq.atan()`][voq.atan]."),
    method("log", "log",
           "Computes the logarithm of each element; defaults to the natural logarithm. See "
           "[`voq.log()`][voq.log]."),
    method("clamp", "clamp",
           "Clamps each element to `[min, max]`. See [`voq.clamp()`][voq.clamp]."),
    method("sign", "sign", "Returns the sign of each element. See [`voq.sign()`][voq.sign]."),
    method("is_finite", "is_finite",
           "Tests whether each element is finite. See [`voq.is_finite()`][voq.is_finite]."),
    method("is_infinite", "is_infinite",
           "Tests whether each element is infinite. See [`voq.is_infinite()`][voq.is_infinite]."),
    method("is_nan", "is_nan",
           "Tests whether each element is `NaN`. See [`voq.is_nan()`][voq.is_nan]."),
    method("insert_dim", "insert_dim",
           "Inserts new length-1 dimensions at specified positions. See "
           "[`voq.insert_dim()`][voq.insert_dim]."),
    method("remove_dim", "remove_dim",
           "Removes length-1 dimensions from the array's shape. See "
           "[`voq.remove_dim()`][voq.remove_dim]."),
};
// Counts methods and properties together, but not the operators, which have a table and a count of
// their own. A new `method` row changes only this number; a function added along with it changes
// the count below MODULE_FUNCTIONS as well.
static_assert(std::size(ARRAY_MEMBERS) == 63);

// ---------------------------------------------------------------------------
// The type slots of `Array`.

template <auto F>
void* slot_function() {
  // A function pointer cannot be turned into `void*` inside a constant expression, so the constant
  // table stores the address of this small function and the cast happens when it is called. That
  // is why the rows name `slot_function<...>` without calling it. The cast also drops the
  // signature: the compiler will not notice a function of the wrong shape for its slot, for
  // instance one with two arguments under `Py_nb_power`, which is called with three.
  return reinterpret_cast<void*>(F);
}

// A row stands for one C slot, and its second field lists, separated by spaces, the Python methods
// that slot provides. For a binary operator the interpreter calls the same slot for both
// directions with the operands in source order, so `2 - a` reaches
// `binary_number_slot<op_subtract>` with 2 on the left, and the function cannot assume that its
// first argument is an `Array`. There are no in-place slots: `a += b` falls back to `a + b` and
// binds the name to the new array.
inline constexpr SlotEntry ARRAY_SLOTS[] = {
    {Py_mp_length, "__len__", {}, "int", "Return len(self).", slot_function<array_slot_len>, true},
    {Py_nb_bool,
     "__bool__",
     {},
     "bool",
     "Always raises ValueError: the truth value of an array is ambiguous.",
     slot_function<array_slot_bool>,
     true},
    {Py_mp_subscript, "__getitem__", SLOT_PARAMS_KEY, ANNOTATION_NDARRAY,
     "Read a region into a new NumPy array.", slot_function<array_slot_getitem>, true},
    {Py_tp_str, "__str__", {}, "str", "Return str(self).", slot_function<array_slot_repr>, true},
    {Py_tp_repr, "__repr__", {}, "str", "Return repr(self).", slot_function<array_slot_repr>, true},
    {Py_nb_negative, "__neg__", {}, ANNOTATION_ARRAY, "Element-wise negation.",
     slot_function<array_slot_negative>, true},
    {Py_nb_positive,
     "__pos__",
     {},
     ANNOTATION_ARRAY,
     "The array itself, for a numeric dtype; any other dtype raises.",
     slot_function<array_slot_pos>,
     true},
    {Py_nb_absolute, "__abs__", {}, ANNOTATION_ARRAY, "Element-wise absolute value.",
     slot_function<array_slot_absolute>, true},
    {Py_nb_invert, "__invert__", {}, ANNOTATION_ARRAY, "Element-wise bitwise NOT.",
     slot_function<array_slot_invert>, true},
    {Py_nb_add, "__add__ __radd__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY, "Element-wise sum.",
     slot_function<binary_number_slot<op_add>>, true},
    {Py_nb_subtract, "__sub__ __rsub__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise difference.", slot_function<binary_number_slot<op_subtract>>, true},
    {Py_nb_multiply, "__mul__ __rmul__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise product.", slot_function<binary_number_slot<op_multiply>>, true},
    {Py_nb_lshift, "__lshift__ __rlshift__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise left shift.", slot_function<binary_number_slot<op_bitwise_left_shift>>, true},
    {Py_nb_rshift, "__rshift__ __rrshift__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise right shift.", slot_function<binary_number_slot<op_bitwise_right_shift>>, true},
    {Py_nb_and, "__and__ __rand__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise bitwise AND.", slot_function<binary_number_slot<op_bitwise_and>>, true},
    {Py_nb_or, "__or__ __ror__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY, "Element-wise bitwise OR.",
     slot_function<binary_number_slot<op_bitwise_or>>, true},
    {Py_nb_xor, "__xor__ __rxor__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise bitwise XOR.", slot_function<binary_number_slot<op_bitwise_xor>>, true},
    {Py_nb_true_divide, "__truediv__ __rtruediv__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise true division.", slot_function<binary_number_slot<op_divide>>, true},
    {Py_nb_floor_divide, "__floordiv__ __rfloordiv__", SLOT_PARAMS_OTHER, ANNOTATION_ARRAY,
     "Element-wise integer division, truncated toward zero. A zero divisor makes the read "
     "raise `InternalPanic`, derived from `BaseException`.",
     slot_function<binary_number_slot<op_floor_divide>>, true},
    {Py_nb_power, "__pow__ __rpow__", SLOT_PARAMS_POW, ANNOTATION_ARRAY,
     "Element-wise power; a modulo is not supported.", slot_function<array_slot_pow>, true},
    {Py_tp_richcompare, "__lt__ __le__ __eq__ __ne__ __gt__ __ge__", SLOT_PARAMS_VALUE,
     ANNOTATION_ARRAY, "Element-wise comparison giving a bool array.",
     slot_function<array_slot_richcompare>, true},
};
// This counts slots, not Python methods. The 21 rows name 37 methods: 9 rows with one each, 10
// binary operators and the power with two each, and the comparison with six. Adding a reflected
// name to an existing row therefore leaves the number as it is.
static_assert(std::size(ARRAY_SLOTS) == 21);

// ---------------------------------------------------------------------------
// Module-level texts.

inline constexpr char MODULE_DOC[] =
    "\r\nMulti-dimensional array library with block-compressed storage and lazy-evaluated "
    "operations.\r\n\r\nArrays of up to 8 dimensions are stored as independently compressed "
    "n-d blocks (byte or bit shuffle, then Zstandard), so reading a region decompresses only "
    "the blocks it touches. Operations build lazy arrays that are evaluated in one pass when "
    "data is asked for (`Array.numpy()`, indexing, `compact`).\r\n";
// "Immutable" describes what can be done through the class: the slot table has no item assignment,
// and operations give arrays instead of changing their operand. It does not freeze memory owned by
// others: an array that `asarray` wrapped around a NumPy array shows later writes to it, and so
// does a lazy result built on that array, as it is evaluated only when read.
inline constexpr std::string_view CLASS_DOC =
    "A multi-dimensional compressed array.\n\nArrays are immutable. They are made by "
    "`voq.asarray`, `voq.compact` and the operations, and read with `numpy()`, indexing, "
    "`plain()` and `item()`.";
inline constexpr char VERSION[] = VOQ_VERSION;  // the project version, from CMake
// What the build was made as, from the build type CMake was given.
#ifdef VOQ_DEBUG_BUILD
inline constexpr char BUILD_PROFILE[] = "debug";
#else
// The fallback for any build that does not define VOQ_DEBUG_BUILD, so a build type that is neither
// of the two also reports "release". The test is whether the macro is defined, not what it holds:
// defining it as 0 still selects "debug". The value must remain one of the two words that
// BUILD_PROFILE_DOC promises.
inline constexpr char BUILD_PROFILE[] = "release";
#endif
// A Python string has no docstring of its own to attach this to, so the description of the version
// constant is kept as separate text next to its value.
inline constexpr std::string_view VERSION_DOC = "The version of the voq library.";
// Names both possible values, so it has to change together with the two BUILD_PROFILE definitions
// above; nothing in the build compares them.
inline constexpr std::string_view BUILD_PROFILE_DOC =
    "The build profile of the voq library (\"release\" or \"debug\").";

}  // namespace voq::py
