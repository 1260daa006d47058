/*
 * Holds the Python face of the `voq` module as constant tables: one row per module function, per
 * member of `Array` and per type slot. Two things are derived from the same rows: at compile time
 * the docstrings and JSON introspection records, and at import the method, property and slot
 * definitions handed to CPython. Calls from Python reach a small entry function generated per row,
 * bind their arguments against the row's parameters and then run the row's body. Import goes from
 * PyInit_voq to module_exec, which loads the NumPy API, creates the type and then adds the
 * functions and string attributes. Rows are addressed by position throughout, so the order and
 * size of the tables shape everything built from them.
 */
#include "api.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "archive.h"
#include "array_object.h"
#include "create.h"
#include "ops/shape_ops/broadcast_binding.h"
#include "ops/shape_ops/flip_binding.h"
#include "ops/shape_ops/insert_dim_binding.h"
#include "ops/shape_ops/permute_dims_binding.h"
#include "ops/shape_ops/remove_dim_binding.h"
#include "ops/shape_ops/repeat_binding.h"
#include "ops/shape_ops/reshape_binding.h"
#include "ops/shape_ops/roll_binding.h"
#include "ops/shape_ops/slice_binding.h"
#include "ops/shape_ops/stack_binding.h"
#include "ops/shape_ops/tile_binding.h"
#include "read.h"
#include "util/numpy.h"
#include "util/text.h"

namespace voq::py {

namespace {

// ---------------------------------------------------------------------------
// Parameters and annotations.

constexpr std::string_view kArrayLike = "Array | numpy.typing.ArrayLike";
// Annotations are plain text. write_json_arguments copies them into the introspection records,
// while the signature line in the docstrings is written without them.
constexpr std::string_view kOptInt = "int | None";
constexpr std::string_view kDims = "int | tuple[int, ...] | None";
constexpr std::string_view kDtypeLike = "numpy.typing.DTypeLike";
constexpr std::string_view kOptDtypeLike = "numpy.typing.DTypeLike | None";
constexpr std::string_view kParamsDict = "dict[str, Any] | None";
constexpr std::string_view kShape = "Sequence[int]";
constexpr std::string_view kIndex =
    "int | slice | EllipsisType | tuple[int | slice | EllipsisType, ...]";
constexpr std::string_view kOptIndex =
    "int | slice | EllipsisType | tuple[int | slice | EllipsisType, ...] | None";
constexpr std::string_view kScalar = "bool | int | float | complex";
constexpr std::string_view kReader = "str | os.PathLike[str] | BinaryIO";
constexpr std::string_view kWriter = "str | os.PathLike[str] | BinaryIO";
constexpr std::string_view kArray = "Array";
constexpr std::string_view kNdarray = "numpy.ndarray";

// Builds a parameter with no default text, so neither the signature line nor the JSON record shows
// a default for it.
constexpr Param req(std::string_view name, std::string_view annotation) {
  return {name, annotation, {}, ParamKind::PositionalOrKeyword};
}
// default_text is Python source such as "None" or "0.0", printed as it stands after `=` in the
// signature. It has to agree with what the body does when the argument is left out, since the text
// itself sets no value there.
constexpr Param opt(std::string_view name, std::string_view annotation,
                    std::string_view default_text) {
  return {name, annotation, default_text, ParamKind::PositionalOrKeyword};
}
// Within a parameter array the keyword-only entries must come last: write_parameter_list emits the
// `*` marker once, before the first of them, so a positional parameter placed after it would read
// as keyword-only.
constexpr Param kw(std::string_view name, std::string_view annotation,
                   std::string_view default_text) {
  return {name, annotation, default_text, ParamKind::KeywordOnly};
}
// Used for the operands of type slots, which Python passes by position. The default is left out
// except for the modulo of kS_pow.
constexpr Param posonly(std::string_view name, std::string_view annotation,
                        std::string_view default_text = {}) {
  return {name, annotation, default_text, ParamKind::PositionalOnly};
}

// Rows hold a span over these arrays, not a copy, so the arrays need static storage. One array may
// serve many rows; changing a name or default here changes the signature of every function that
// uses it.
constexpr Param kP_array[] = {req("array", kArrayLike)};
constexpr Param kP_ab[] = {req("a", kArrayLike), req("b", kArrayLike)};
constexpr Param kP_reduce[] = {req("array", kArrayLike), opt("dim", kDims, "None"),
                               kw("keepdim", "bool", "False")};
constexpr Param kP_reduce_ddof[] = {req("array", kArrayLike), opt("dim", kDims, "None"),
                                    kw("keepdim", "bool", "False"), kw("ddof", "float", "0.0")};
constexpr Param kP_arg_reduce[] = {req("array", kArrayLike), opt("dim", kOptInt, "None"),
                                   kw("keepdim", "bool", "False")};
// The optional `dim` here belongs to functions that have a meaning without it, such as flip (every
// dim) and squeeze (every dim of extent 1). kP_array_dims is the counterpart for insert_dim,
// remove_dim and unsqueeze, where the caller has to name a dim.
constexpr Param kP_array_dims_opt[] = {req("array", kArrayLike), opt("dim", kDims, "None")};
constexpr Param kP_array_dims[] = {req("array", kArrayLike), req("dim", "int | tuple[int, ...]")};
constexpr Param kP_array_shape[] = {req("array", kArrayLike), req("shape", kShape)};
constexpr Param kP_array_index[] = {req("array", kArrayLike), req("index", kIndex)};
constexpr Param kP_permute[] = {req("array", kArrayLike),
                                opt("dims", "Sequence[int] | None", "None")};
// Shared by repeat and tile, which take the same arguments but order the result differently: [1,
// 2, 3] with 2 repeats gives [1, 1, 2, 2, 3, 3] from repeat and [1, 2, 3, 1, 2, 3] from tile.
constexpr Param kP_repeat[] = {req("array", kArrayLike), req("repeats", "int"),
                               opt("dim", kOptInt, "None")};
constexpr Param kP_roll[] = {req("array", kArrayLike), req("shift", "int"),
                             opt("dim", kOptInt, "None")};
constexpr Param kP_swapdims[] = {req("array", kArrayLike), req("dim0", "int"), req("dim1", "int")};
// Shared by concatenate and stack. For concatenate `dim` names an existing dim, for stack the
// position of the new one, so the same default of 0 joins along the first dim or puts a new dim in
// front.
constexpr Param kP_arrays[] = {req("arrays", "Sequence[Array | numpy.typing.ArrayLike]"),
                               opt("dim", "int", "0")};
constexpr Param kP_cast[] = {req("array", kArrayLike), req("dtype", kDtypeLike)};
constexpr Param kP_sub_field[] = {req("array", kArrayLike), req("sub_field", "str")};
constexpr Param kP_log[] = {req("array", kArrayLike), opt("base", "float | None", "None")};
constexpr Param kP_clamp[] = {req("array", kArrayLike), opt("min", "float | int | None", "None"),
                              opt("max", "float | int | None", "None")};
// Both tolerances are required, so a caller cannot rely on NumPy's default tolerances here.
constexpr Param kP_isclose[] = {req("a", kArrayLike), req("b", kArrayLike), req("rtol", "float"),
                                req("atol", "float")};
constexpr Param kP_where[] = {req("condition", kArrayLike), req("x", kArrayLike),
                              req("y", kArrayLike)};
constexpr Param kP_asarray[] = {req("value", kArrayLike), kw("dtype", kOptDtypeLike, "None"),
                                kw("params", kParamsDict, "None")};
constexpr Param kP_compact[] = {req("array", kArrayLike), kw("dtype", kOptDtypeLike, "None"),
                                kw("params", kParamsDict, "None")};
constexpr Param kP_read_array[] = {
    req("path_or_reader", kReader), kw("params", kParamsDict, "None"),
    kw("offset", kOptInt, "None"),  kw("len", kOptInt, "None"),
    kw("mmap", "bool", "False"),    kw("validation", "str | None", "None")};
constexpr Param kP_write_array[] = {req("array", kArrayLike), req("path_or_writer", kWriter),
                                    kw("append", "bool", "False"),
                                    kw("params", kParamsDict, "None")};

// Method parameters (self is implied).
constexpr Param kM_other[] = {req("other", kArrayLike)};
// Arrays with the kM_ prefix leave out the array itself. write_parameter_list and
// write_json_arguments add self for methods, so listing it here would make it appear twice.
constexpr Param kM_exponent[] = {req("exponent", kArrayLike)};
constexpr Param kM_reduce[] = {opt("dim", kDims, "None"), kw("keepdim", "bool", "False")};
constexpr Param kM_reduce_ddof[] = {opt("dim", kDims, "None"), kw("keepdim", "bool", "False"),
                                    kw("ddof", "float", "0.0")};
constexpr Param kM_arg_reduce[] = {opt("dim", kOptInt, "None"), kw("keepdim", "bool", "False")};
constexpr Param kM_numpy[] = {opt("index", kOptIndex, "None"),
                              kw("out", "numpy.ndarray | None", "None")};
constexpr Param kM_plain[] = {opt("index", kOptIndex, "None")};
// Unlike kP_compact this has no `dtype`: the method form takes only `params`, and a cast while
// compacting goes through the module function.
constexpr Param kM_compact[] = {kw("params", kParamsDict, "None")};
constexpr Param kM_write_to[] = {req("path_or_writer", kWriter), kw("append", "bool", "False"),
                                 kw("params", kParamsDict, "None")};
constexpr Param kM_cast[] = {req("dtype", kDtypeLike)};
constexpr Param kM_shape[] = {req("shape", kShape)};
constexpr Param kM_dims[] = {opt("dims", "Sequence[int] | None", "None")};
constexpr Param kM_swapdims[] = {req("dim0", "int"), req("dim1", "int")};
constexpr Param kM_index[] = {req("index", kIndex)};
constexpr Param kM_dims_opt[] = {opt("dim", kDims, "None")};
constexpr Param kM_dims_req[] = {req("dim", "int | tuple[int, ...]")};
constexpr Param kM_repeat[] = {req("repeats", "int"), opt("dim", kOptInt, "None")};
constexpr Param kM_roll[] = {req("shift", "int"), opt("dim", kOptInt, "None")};
constexpr Param kM_log[] = {opt("base", "float | None", "None")};
constexpr Param kM_clamp[] = {opt("min", "float | int | None", "None"),
                              opt("max", "float | int | None", "None")};

// Slot operands.
constexpr Param kS_key[] = {posonly("key", kIndex)};
constexpr Param kS_other[] = {posonly("other", "Array | numpy.typing.ArrayLike")};
constexpr Param kS_value[] = {posonly("value", "Array | numpy.typing.ArrayLike")};
// Python's power slot takes three operands, the third being the modulo of pow(a, b, m), hence the
// second parameter with its default of None.
constexpr Param kS_pow[] = {posonly("value", "Array | numpy.typing.ArrayLike"),
                            posonly("mod", "None", "None")};

// Entries with a body are registered; those without keep their place only.
constexpr FunctionEntry fn(std::string_view name, std::span<const Param> params,
                           std::string_view doc, std::string_view returns = kArray) {
  return {name, MemberKind::FastCall, params, returns, doc, nullptr, nullptr, false};
}
// Overload resolution tells the two forms of fn apart by the fourth argument: a function here
// selects the row with a body, a string there sets the return annotation. To give a stub row a
// body, add the function after the doc, before any return annotation.
constexpr FunctionEntry fn(std::string_view name, std::span<const Param> params,
                           std::string_view doc, FastBody body, std::string_view returns = kArray) {
  return {name, MemberKind::FastCall, params, returns, doc, body, nullptr, true};
}
constexpr FunctionEntry noargs(std::string_view name, std::string_view doc) {
  return {name, MemberKind::NoArgs, {}, kArray, doc, nullptr, nullptr, false};
}
// A row without parameters stores its body in the `noargs` field and leaves `fast` null. The kind
// must match the field that is filled, because array_method_def picks the entry function by kind.
constexpr FunctionEntry noargs(std::string_view name, std::string_view doc, NoArgsBody body,
                               std::string_view returns = kArray) {
  return {name, MemberKind::NoArgs, {}, returns, doc, nullptr, body, true};
}
constexpr FunctionEntry getter(std::string_view name, std::string_view returns,
                               std::string_view doc) {
  return {name, MemberKind::Getter, {}, returns, doc, nullptr, nullptr, false};
}
// Getters share the body type of methods without arguments, and getter_entry calls them through
// the same `noargs` field. The order of the arguments differs from noargs(): the return annotation
// comes before the doc.
constexpr FunctionEntry getter(std::string_view name, std::string_view returns,
                               std::string_view doc, NoArgsBody body) {
  return {name, MemberKind::Getter, {}, returns, doc, nullptr, body, true};
}

// ---------------------------------------------------------------------------
// The module functions, in registration order.

constexpr FunctionEntry kModuleFunctions[] = {
    fn("compact", kP_compact,
       "Compact any array-like object to a new [`voq.Array`][voq.Array] by compressing it into "
       "new blocks.\n\nThe input is read region by region and every block is compressed anew; "
       "`dtype` casts it first and `params` sets the block layout and codec (unset params are "
       "inherited from the input).",
       bind_compact),
    fn("read_array", kP_read_array,
       "Read an array from a `.voq` archive given by path or by a readable, seekable file-like "
       "object.",
       bind_read_array),
    fn("write_array", kP_write_array,
       "Write an array to a `.voq` archive given by path or by a writable, seekable file-like "
       "object.",
       bind_write_array, "None"),
    fn("asarray", kP_asarray,
       "Convert any array-like object to a [`voq.Array`][voq.Array].\n\nA NumPy array is wrapped "
       "without copying, so later writes to it show through; an `Array` is returned as it is "
       "unless `dtype` asks for a cast.",
       bind_asarray),
    fn("cast", kP_cast, "Cast an array lazily to another dtype."),
    fn("add", kP_ab, "Element-wise sum of two arrays."),
    fn("divide", kP_ab, "Element-wise true division."),
    fn("floor_divide", kP_ab, "Element-wise division rounded toward negative infinity."),
    fn("multiply", kP_ab, "Element-wise product of two arrays."),
    fn("power", kP_ab, "Element-wise power: a raised to b."),
    fn("subtract", kP_ab, "Element-wise difference of two arrays."),
    fn("bitwise_and", kP_ab, "Element-wise bitwise AND."),
    fn("bitwise_left_shift", kP_ab, "Element-wise left shift of a by b bits."),
    fn("bitwise_not", kP_array, "Element-wise bitwise NOT."),
    fn("bitwise_or", kP_ab, "Element-wise bitwise OR."),
    fn("bitwise_right_shift", kP_ab, "Element-wise right shift of a by b bits."),
    fn("bitwise_rotate_left", kP_ab, "Element-wise left rotation of a by b bits."),
    fn("bitwise_rotate_right", kP_ab, "Element-wise right rotation of a by b bits."),
    fn("bitwise_xor", kP_ab, "Element-wise bitwise XOR."),
    fn("count_ones", kP_array, "Element-wise count of set bits."),
    fn("count_zeros", kP_array, "Element-wise count of clear bits."),
    fn("leading_zeros", kP_array, "Element-wise count of leading zero bits."),
    fn("logical_and", kP_ab, "Element-wise logical AND."),
    fn("logical_not", kP_array, "Element-wise logical NOT."),
    fn("logical_or", kP_ab, "Element-wise logical OR."),
    fn("logical_xor", kP_ab, "Element-wise logical XOR."),
    fn("reverse_bits", kP_array, "Element-wise reversal of the bit order."),
    fn("swap_bytes", kP_array, "Element-wise reversal of the byte order."),
    fn("trailing_zeros", kP_array, "Element-wise count of trailing zero bits."),
    fn("where", kP_where, "Select x where condition holds and y elsewhere."),
    fn("equal", kP_ab, "Element-wise a == b."),
    fn("greater", kP_ab, "Element-wise a > b."),
    fn("greater_equal", kP_ab, "Element-wise a >= b."),
    fn("isclose", kP_isclose, "Element-wise test whether a and b are equal within tolerances."),
    fn("less", kP_ab, "Element-wise a < b."),
    fn("less_equal", kP_ab, "Element-wise a <= b."),
    fn("maximum", kP_ab, "Element-wise maximum of two arrays."),
    fn("minimum", kP_ab, "Element-wise minimum of two arrays."),
    fn("not_equal", kP_ab, "Element-wise a != b."),
    fn("broadcast", kP_array_shape,
       "Expands an array to a larger shape by repeating elements along length-1 dimensions.\n\n"
       "`shape` has one entry per dimension of the array; -1 keeps that extent, and only an "
       "extent of 1 can change (to any length, 0 included). Nothing is copied: the result is a "
       "lazy view.",
       bind_broadcast),
    fn("concatenate", kP_arrays,
       "Joins a sequence of arrays along an existing dim.\n\nEvery array must have the same "
       "dtype and dimension count, and the same extents on every dim but `dim` (negative dims "
       "count from the end); dtypes are never promoted. The result is a lazy view; a single "
       "array is returned itself.\n\n>>> voq.concatenate([numpy.arange(3), numpy.arange(2)])"
       ".numpy()\narray([0, 1, 2, 0, 1])",
       bind_concatenate),
    fn("flatten", kP_array,
       "Collapses an array into a single dimension.\n\nThe elements keep their row-major order; "
       "this is `reshape` to the element count, so a 1-d array is returned itself and a 0-d "
       "array becomes shape (1,).\n\n>>> voq.flatten(numpy.ones((2, 3))).shape\n(6,)",
       bind_flatten),
    fn("flip", kP_array_dims_opt,
       "Reverses the order of elements along the given dim.\n\n`dim` is one dim, a tuple of dims "
       "or None (every dim); negative dims count from the end. The result is a lazy view: element "
       "i along a flipped dim of extent n is element n - 1 - i of `array`. An empty tuple returns "
       "`array` itself.\n\n>>> voq.flip(numpy.array([1, 2, 3, 4])).numpy()\narray([4, 3, 2, 1])",
       bind_flip),
    fn("insert_dim", kP_array_dims,
       "Inserts new length-1 dimensions at specified positions in an array's shape.\n\n"
       "`dim` is one position or a tuple of positions in the result's shape (negative ones count "
       "from its end), as NumPy's `expand_dims` takes them.",
       bind_insert_dim),
    fn("permute_dims", kP_permute,
       "Reorders the dims of an array (generalized transpose).\n\n"
       "Dimension j of the result is dimension `dims[j]` of the array; without `dims` the order is "
       "reversed. Nothing is copied: the result is a lazy view.",
       bind_permute_dims),
    fn("remove_dim", kP_array_dims,
       "Removes length-1 dimensions from an array's shape.\n\n"
       "`dim` is one dimension or a tuple of dimensions of the array (negative ones count from the "
       "end); each must have extent 1.",
       bind_remove_dim),
    fn("repeat", kP_repeat,
       "Repeats each element along the given dim.\n\nEvery element of `array` appears `repeats` "
       "times in a row along `dim`, which may be omitted for a 1-d array. The result is a lazy "
       "view; 1 repeat returns `array` itself.\n\n>>> voq.repeat(numpy.array([1, 2, 3]), 2)"
       ".numpy()\narray([1, 1, 2, 2, 3, 3])",
       bind_repeat),
    fn("reshape", kP_array_shape,
       "Reinterprets an array with a different shape.\n\n`shape` is one int or a tuple of ints "
       "with the same element count as `array`; one entry may be -1 and takes the rest. The "
       "elements keep their row-major order. The result is a lazy view; the array's own shape "
       "returns it itself.\n\n>>> voq.reshape(numpy.arange(6), (2, -1)).shape\n(2, 3)",
       bind_reshape),
    fn("roll", kP_roll,
       "Rolls elements along a dim, wrapping around at the boundary.\n\nElements move `shift` "
       "places towards larger indices (negative shifts move them back); `dim` may be omitted for "
       "a 1-d array. The result is a lazy view; a shift of 0 returns `array` itself.\n\n"
       ">>> voq.roll(numpy.arange(5), 2).numpy()\narray([3, 4, 0, 1, 2])",
       bind_roll),
    fn("slice", kP_array_index,
       "Selects a sub-region of an array as a lazy view.\n\n`index` is an int, a slice of step "
       "1, `...`, or a tuple of these, as for `Array.numpy()`. Unlike NumPy, bounds are strict: "
       "an index or slice end outside the dim raises IndexError instead of being clipped. Dims "
       "indexed by an int are removed.\n\n>>> voq.slice(numpy.arange(12).reshape(3, 4), "
       "(1, slice(1, 3))).numpy()\narray([5, 6])",
       bind_slice),
    fn("squeeze", kP_array_dims_opt,
       "Removes length-1 dimensions from an array's shape.\n\n"
       "Without `dim` every dimension of extent 1 goes; with it, as `remove_dim`.",
       bind_squeeze),
    fn("stack", kP_arrays,
       "Joins a sequence of arrays along a **new** dim.\n\nEvery array must have the same shape "
       "and dtype; dtypes are never promoted. The new dim is inserted at `dim`, which may be "
       "negative to count from the end of the result. The result is a lazy view.\n\n"
       ">>> voq.stack([numpy.arange(3), numpy.arange(3)], dim=1).shape\n(3, 2)",
       bind_stack),
    fn("swapdims", kP_swapdims,
       "Swaps two dims of an array.\n\nNegative dims count from the end. Nothing is copied: "
       "the result is a lazy view.",
       bind_swapdims),
    fn("tile", kP_repeat,
       "Replicates the array along a single dim.\n\nThe whole of `array` appears `repeats` "
       "times one after the other along `dim`, which may be omitted for a 1-d array; no dims are "
       "added. The result is a lazy view; 1 repeat returns `array` itself.\n\n"
       ">>> voq.tile(numpy.array([1, 2, 3]), 2).numpy()\narray([1, 2, 3, 1, 2, 3])",
       bind_tile),
    fn("unsqueeze", kP_array_dims,
       "Inserts new length-1 dimensions at specified positions in an array's shape. Alias for "
       "[`voq.insert_dim()`][voq.insert_dim].",
       bind_insert_dim),
    fn("absolute", kP_array, "Element-wise absolute value."),
    fn("acos", kP_array, "Element-wise inverse cosine."),
    fn("asin", kP_array, "Element-wise inverse sine."),
    fn("atan", kP_array, "Element-wise inverse tangent."),
    fn("ceil", kP_array, "Element-wise ceiling."),
    fn("cos", kP_array, "Element-wise cosine."),
    fn("exp", kP_array, "Element-wise exponential."),
    fn("floor", kP_array, "Element-wise floor."),
    fn("log", kP_log, "Element-wise logarithm, natural unless a base is given."),
    fn("negative", kP_array, "Element-wise negation."),
    fn("round", kP_array, "Element-wise rounding to the nearest integer, ties away from zero."),
    fn("sign", kP_array, "Element-wise sign."),
    fn("sin", kP_array, "Element-wise sine."),
    fn("sqrt", kP_array, "Element-wise square root."),
    fn("square", kP_array, "Element-wise square."),
    fn("tan", kP_array, "Element-wise tangent."),
    fn("is_finite", kP_array, "Element-wise test for finite values."),
    fn("is_infinite", kP_array, "Element-wise test for infinite values."),
    fn("is_nan", kP_array, "Element-wise test for NaN."),
    fn("all", kP_reduce, "Whether all elements are true, over the given dims or all of them."),
    fn("any", kP_reduce, "Whether any element is true, over the given dims or all of them."),
    fn("argmax", kP_arg_reduce, "Index of the largest element along a dimension."),
    fn("argmin", kP_arg_reduce, "Index of the smallest element along a dimension."),
    fn("clamp", kP_clamp, "Element-wise limit of values to [min, max]."),
    fn("max", kP_reduce, "Largest element over the given dims or all of them."),
    fn("mean", kP_reduce, "Mean over the given dims or all of them."),
    fn("min", kP_reduce, "Smallest element over the given dims or all of them."),
    fn("product", kP_reduce, "Product over the given dims or all of them."),
    fn("std", kP_reduce_ddof, "Standard deviation over the given dims or all of them."),
    fn("sum", kP_reduce, "Sum over the given dims or all of them."),
    fn("var", kP_reduce_ddof, "Variance over the given dims or all of them."),
    fn("dtype_sub_field", kP_sub_field, "View one field of a struct dtype as an array."),
    fn("imag", kP_array, "Element-wise imaginary part."),
    fn("real", kP_array, "Element-wise real part."),
};
// Adding or removing a row means changing this number too. Rows also supply the template index of
// their entry function and the offset of their introspection record, so inserting one shifts the
// record numbers of all rows after it. A row whose body is missing still counts.
static_assert(std::size(kModuleFunctions) == 89);

// ---------------------------------------------------------------------------
// The members of `Array`, in table order.

constexpr FunctionEntry kArrayMembers[] = {
    getter("shape", "tuple[int, ...]", "The extents of the array, one per dimension.",
           array_get_shape),
    getter("ndim", "int", "The number of dimensions (0 to 8).", array_get_ndim),
    getter("size", "int", "The number of elements.", array_get_size),
    getter("dtype", "numpy.dtype", "The element type as a NumPy dtype.", array_get_dtype),
    fn("numpy", kM_numpy,
       "Read the array, or the region selected by `index`, into a NumPy array (new, or `out`).",
       bind_array_numpy, kNdarray),
    noargs("item", "Read a zero-dimensional array as a Python scalar.", bind_array_item,
           "bool | int | float | complex | tuple"),
    fn("plain", kM_plain,
       "Read the array, or the region selected by `index`, into a new uncompressed array.",
       bind_array_plain),
    fn("compact", kM_compact,
       "Copies the data of an array into a new compact array by compressing it into new "
       "blocks. See [`voq.compact()`][voq.compact].",
       bind_array_compact),
    fn("write_to", kM_write_to, "Write the array to a `.voq` archive.", bind_array_write_to,
       "None"),
    fn("add", kM_other, "Element-wise sum. See [`voq.add()`][voq.add]."),
    fn("subtract", kM_other, "Element-wise difference. See [`voq.subtract()`][voq.subtract]."),
    fn("multiply", kM_other, "Element-wise product. See [`voq.multiply()`][voq.multiply]."),
    fn("divide", kM_other, "Element-wise true division. See [`voq.divide()`][voq.divide]."),
    fn("pow", kM_exponent, "Element-wise power. See [`voq.power()`][voq.power]."),
    noargs("negative", "Element-wise negation."),
    noargs("abs", "Element-wise absolute value."),
    noargs("exp", "Element-wise exponential."),
    noargs("sqrt", "Element-wise square root."),
    noargs("square", "Element-wise square."),
    noargs("ceil", "Element-wise ceiling."),
    noargs("floor", "Element-wise floor."),
    noargs("round", "Element-wise rounding to the nearest integer, ties away from zero."),
    fn("all", kM_reduce, "Whether all elements are true. See [`voq.all()`][voq.all]."),
    fn("any", kM_reduce, "Whether any element is true. See [`voq.any()`][voq.any]."),
    fn("max", kM_reduce, "Largest element. See [`voq.max()`][voq.max]."),
    fn("min", kM_reduce, "Smallest element. See [`voq.min()`][voq.min]."),
    fn("argmax", kM_arg_reduce, "Index of the largest element. See [`voq.argmax()`][voq.argmax]."),
    fn("argmin", kM_arg_reduce, "Index of the smallest element. See [`voq.argmin()`][voq.argmin]."),
    fn("sum", kM_reduce, "Sum. See [`voq.sum()`][voq.sum]."),
    fn("mean", kM_reduce, "Mean. See [`voq.mean()`][voq.mean]."),
    fn("prod", kM_reduce, "Product. See [`voq.product()`][voq.product]."),
    fn("std", kM_reduce_ddof, "Standard deviation. See [`voq.std()`][voq.std]."),
    fn("var", kM_reduce_ddof, "Variance. See [`voq.var()`][voq.var]."),
    fn("cast", kM_cast, "Cast lazily to another dtype. See [`voq.cast()`][voq.cast]."),
    fn("reshape", kM_shape,
       "Reinterprets an array with a different shape. See [`voq.reshape()`][voq.reshape].",
       bind_array_reshape),
    noargs("flatten",
           "Collapses the array into a single dimension. See [`voq.flatten()`][voq.flatten].",
           bind_array_flatten),
    fn("permute_dims", kM_dims,
       "Reorders the dims of an array (generalized transpose). See "
       "[`voq.permute_dims()`][voq.permute_dims].",
       bind_array_permute_dims),
    fn("swapdims", kM_swapdims, "Swaps two dims of an array. See [`voq.swapdims()`][voq.swapdims].",
       bind_array_swapdims),
    getter("T", "Array", "The array with its dimensions reversed.", array_get_t),
    fn("broadcast", kM_shape,
       "Expands the array to a larger shape by repeating elements along length-1 dimensions. See "
       "[`voq.broadcast()`][voq.broadcast].",
       bind_array_broadcast),
    fn("slice", kM_index,
       "Selects a sub-region of the array as a lazy view. See [`voq.slice()`][voq.slice].",
       bind_array_slice),
    fn("squeeze", kM_dims_opt,
       "Removes length-1 dimensions from the array's shape. See [`voq.squeeze()`][voq.squeeze].",
       bind_array_squeeze),
    fn("unsqueeze", kM_dims_req,
       "Inserts new length-1 dimensions at specified positions in the array's shape. See "
       "[`voq.unsqueeze()`][voq.unsqueeze].",
       bind_array_insert_dim),
    fn("repeat", kM_repeat,
       "Repeats each element along the given dim. See [`voq.repeat()`][voq.repeat].",
       bind_array_repeat),
    fn("flip", kM_dims_opt,
       "Reverses the order of elements along the given dim. See [`voq.flip()`][voq.flip].",
       bind_array_flip),
    fn("roll", kM_roll,
       "Rolls elements along a dim, wrapping at the boundary. See [`voq.roll()`][voq.roll].",
       bind_array_roll),
    fn("tile", kM_repeat, "Replicates the array along a single dim. See [`voq.tile()`][voq.tile].",
       bind_array_tile),
    getter("real", "Array", "The element-wise real part."),
    getter("imag", "Array", "The element-wise imaginary part."),
    noargs("sin", "Element-wise sine."),
    noargs("cos", "Element-wise cosine."),
    noargs("tan", "Element-wise tangent."),
    noargs("asin", "Element-wise inverse sine."),
    noargs("acos", "Element-wise inverse cosine."),
    noargs("atan", "Element-wise inverse tangent."),
    fn("log", kM_log, "Element-wise logarithm, natural unless a base is given."),
    fn("clamp", kM_clamp, "Element-wise limit of values to [min, max]."),
    noargs("sign", "Element-wise sign."),
    noargs("is_finite", "Element-wise test for finite values."),
    noargs("is_infinite", "Element-wise test for infinite values."),
    noargs("is_nan", "Element-wise test for NaN."),
    fn("insert_dim", kM_dims_req,
       "Inserts new length-1 dimensions at specified positions. See "
       "[`voq.insert_dim()`][voq.insert_dim].",
       bind_array_insert_dim),
    fn("remove_dim", kM_dims_req,
       "Removes length-1 dimensions from the array's shape. See "
       "[`voq.remove_dim()`][voq.remove_dim].",
       bind_array_remove_dim),
};
// Counts getters, methods without arguments and methods with arguments together, as they share one
// table. create_array_type later splits them into the separate method and property lists that
// CPython wants.
static_assert(std::size(kArrayMembers) == 63);

// ---------------------------------------------------------------------------
// The type slots of `Array`.

template <auto F>
void* slot_function() {
  return reinterpret_cast<void*>(F);
}

// One row stands for one C slot, which may serve several Python methods: Py_nb_add is called for
// both `__add__` and `__radd__`, and Py_tp_richcompare for all six comparisons. The names are
// split at blanks for the introspection records. Py_nb_bool needs its own row although `__len__`
// exists: without it Python would take the truth value from the length and `if array:` would
// quietly work.
constexpr SlotEntry kArraySlots[] = {
    {Py_mp_length, "__len__", {}, "int", "Return len(self).", slot_function<array_slot_len>, true},
    {Py_nb_bool,
     "__bool__",
     {},
     "bool",
     "Always raises ValueError: the truth value of an array is ambiguous.",
     slot_function<array_slot_bool>,
     true},
    {Py_mp_subscript, "__getitem__", kS_key, kNdarray, "Read a region into a new NumPy array.",
     slot_function<array_slot_getitem>, true},
    {Py_tp_str, "__str__", {}, "str", "Return str(self).", slot_function<array_slot_repr>, true},
    {Py_tp_repr, "__repr__", {}, "str", "Return repr(self).", slot_function<array_slot_repr>, true},
    {Py_nb_negative, "__neg__", {}, kArray, "Element-wise negation."},
    {Py_nb_positive,
     "__pos__",
     {},
     kArray,
     "The array itself.",
     slot_function<array_slot_pos>,
     true},
    {Py_nb_absolute, "__abs__", {}, kArray, "Element-wise absolute value."},
    {Py_nb_invert, "__invert__", {}, kArray, "Element-wise bitwise NOT."},
    {Py_nb_add, "__add__ __radd__", kS_other, kArray, "Element-wise sum."},
    {Py_nb_subtract, "__sub__ __rsub__", kS_other, kArray, "Element-wise difference."},
    {Py_nb_multiply, "__mul__ __rmul__", kS_other, kArray, "Element-wise product."},
    {Py_nb_lshift, "__lshift__ __rlshift__", kS_other, kArray, "Element-wise left shift."},
    {Py_nb_rshift, "__rshift__ __rrshift__", kS_other, kArray, "Element-wise right shift."},
    {Py_nb_and, "__and__ __rand__", kS_other, kArray, "Element-wise bitwise AND."},
    {Py_nb_or, "__or__ __ror__", kS_other, kArray, "Element-wise bitwise OR."},
    {Py_nb_xor, "__xor__ __rxor__", kS_other, kArray, "Element-wise bitwise XOR."},
    {Py_nb_true_divide, "__truediv__ __rtruediv__", kS_other, kArray,
     "Element-wise true division."},
    {Py_nb_floor_divide, "__floordiv__ __rfloordiv__", kS_other, kArray,
     "Element-wise floor division."},
    {Py_nb_power, "__pow__ __rpow__", kS_pow, kArray,
     "Element-wise power; a modulo is not supported."},
    {Py_tp_richcompare, "__lt__ __le__ __eq__ __ne__ __gt__ __ge__", kS_value, kArray,
     "Element-wise comparison giving a bool array."},
};
// Counts rows, not Python methods; the methods are counted separately in kSlotMethodCount.
static_assert(std::size(kArraySlots) == 21);

// ---------------------------------------------------------------------------
// Module-level texts.

constexpr char kModuleDoc[] =
    "\r\nMulti-dimensional array library with block-compressed storage and lazy-evaluated "
    "operations.\r\n\r\nArrays of up to 8 dimensions are stored as independently compressed "
    "n-d blocks (byte or bit shuffle, then Zstandard), so reading a region decompresses only "
    "the blocks it touches. Operations build lazy arrays that are evaluated in one pass when "
    "data is asked for (`Array.numpy()`, indexing, `compact`).\r\n";
// create_array_type passes data() of this view to CPython as a C string. That holds only while the
// view covers a whole string literal, which ends in a null character; a substring would run on
// past its end.
constexpr std::string_view kClassDoc =
    "A multi-dimensional compressed array.\n\nArrays are immutable. They are made by "
    "`voq.asarray`, `voq.compact` and the operations, and read with `numpy()`, indexing, "
    "`plain()` and `item()`.";
// VOQ_VERSION has to expand to a string literal, as it initializes a char array.
constexpr char kVersion[] = VOQ_VERSION;  // the project version, from CMake
constexpr char kBuildProfile[] = "release";
constexpr std::string_view kVersionDoc = "The version of the voq library.";
constexpr std::string_view kBuildProfileDoc =
    "The build profile of the voq library (\"release\" or \"debug\").";

// ---------------------------------------------------------------------------
// Compile-time text building: every docstring and introspection record is a
// constant array of characters, sized by a first counting pass.

struct TextWriter {
  char* out = nullptr;
  size_t length = 0;

  // Stores without a bounds check; the buffer must have been sized by a counting pass with the
  // same input. `length` is both the count so far and the next position to write.
  constexpr void put(char c) {
    if (out != nullptr) out[length] = c;
    ++length;
  }
  constexpr void put(std::string_view text) {
    for (char c : text) put(c);
  }
  // Writes text as a quoted JSON string. Quotes, backslashes and control characters are escaped;
  // everything else is copied byte by byte, so UTF-8 sequences come out unchanged.
  constexpr void json_string(std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    put('"');
    for (char c : text) {
      // Where plain char is signed, bytes from 0x80 up are negative and would pass the `< 0x20`
      // test below, turning each byte of a UTF-8 sequence into a control escape. The unsigned copy
      // prevents that.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (c == '\n') {
        put("\\n");
      } else if (c == '\r') {
        put("\\r");
      } else if (c == '\t') {
        put("\\t");
      } else if (byte < 0x20) {
        put("\\u00");
        put(kHex[byte >> 4]);
        put(kHex[byte & 0xF]);
      } else {
        put(c);
      }
    }
    put('"');
  }
};

// N must be text_length of the same writer. The array is one longer and starts zeroed, so the last
// element remains as the terminator that the C API needs.
template <size_t N, class Write>
constexpr std::array<char, N + 1> build_text(Write write) {
  std::array<char, N + 1> text{};
  TextWriter writer{text.data(), 0};
  write(writer);
  return text;
}

// The counting pass: a default TextWriter has no buffer, so only its length advances. The result
// is a constant expression and can therefore serve as the N of build_text.
template <class Write>
constexpr size_t text_length(Write write) {
  TextWriter writer;
  write(writer);
  return writer.length;
}

// Writes parameters in the notation that Python reads from a docstring's first line. For kP_reduce
// as a function the result is `array, dim=None, *, keepdim=False`; for kM_compact as a method it
// is `$self, *, params=None`.
constexpr void write_parameter_list(TextWriter& w, std::span<const Param> params, bool method) {
  bool first = true;
  bool star = false;
  if (method) {
    // The `$` marks the parameter that Python drops from the signature of a bound method, so
    // help() on an instance does not list self.
    w.put("$self");
    first = false;
  }
  for (const Param& p : params) {
    if (!first) w.put(", ");
    first = false;
    // The separator has already been written, so the marker brings only its own trailing comma.
    // `star` keeps it from being repeated when several keyword-only parameters follow each other.
    if (p.keyword_only() && !star) {
      w.put("*, ");
      star = true;
    }
    w.put(p.name);
    if (!p.required()) {
      w.put('=');
      w.put(p.default_text);
    }
  }
}

// The docstring: the text signature line, "--", an empty line, the prose.
// Getters have prose only.
constexpr void write_docstring(TextWriter& w, const FunctionEntry& e, bool method) {
  // CPython recognizes the signature only if the text starts with the function's own name followed
  // by `(` and the marker line comes right after the `)`. It then serves that part as
  // `__text_signature__` and strips it from `__doc__`. For flatten as a method the start is
  // `flatten($self)`. A property's doc is shown as it stands, so a signature there would be
  // visible to users.
  if (e.kind != MemberKind::Getter) {
    w.put(e.name);
    w.put('(');
    write_parameter_list(w, e.params, method);
    w.put(")\n--\n\n");
  }
  w.put(e.doc);
}

// These spellings are part of the record format that stub generators read, so renaming an
// enumerator must not change them.
constexpr std::string_view param_kind_name(ParamKind kind) {
  switch (kind) {
    case ParamKind::PositionalOrKeyword:
      return "positional_or_keyword";
    case ParamKind::KeywordOnly:
      return "keyword_only";
    case ParamKind::PositionalOnly:
      return "positional_only";
  }
  // Reached only for a value outside the three enumerators; without it control would run off the
  // end of a function that must return a value.
  return "positional_or_keyword";
}

// Writes the "arguments" member, with an empty list when there are neither parameters nor self.
// self gets a name and a kind but no annotation, and it is written first so that the list follows
// the call order.
constexpr void write_json_arguments(TextWriter& w, std::span<const Param> params, bool with_self,
                                    ParamKind self_kind) {
  w.put("\"arguments\":[");
  bool first = true;
  if (with_self) {
    w.put("{\"name\":\"self\",\"kind\":");
    w.json_string(param_kind_name(self_kind));
    w.put('}');
    first = false;
  }
  for (const Param& p : params) {
    if (!first) w.put(',');
    first = false;
    w.put("{\"name\":");
    w.json_string(p.name);
    w.put(",\"kind\":");
    w.json_string(param_kind_name(p.kind));
    w.put(",\"annotation\":");
    w.json_string(p.annotation);
    // A missing "default" key is how a reader recognizes a required argument. The value is the
    // Python source text in a JSON string, so a default of None is written as "None" and not as
    // null.
    if (!p.required()) {
      w.put(",\"default\":");
      w.json_string(p.default_text);
    }
    w.put('}');
  }
  w.put(']');
}

// Handles both tables. `method` decides the parent and whether self is listed, and together with
// the kind it selects "function", "property" or "method". The doc is the bare prose, since the
// signature is already given by the arguments and the return annotation.
constexpr void write_function_record(TextWriter& w, const FunctionEntry& e, bool method) {
  w.put("{\"kind\":");
  w.json_string(!method ? "function" : e.kind == MemberKind::Getter ? "property" : "method");
  w.put(",\"name\":");
  w.json_string(e.name);
  w.put(",\"parent\":");
  w.json_string(method ? "voq.Array" : "voq");
  w.put(',');
  write_json_arguments(w, e.params, method, ParamKind::PositionalOnly);
  w.put(",\"returns\":");
  w.json_string(e.returns);
  w.put(",\"doc\":");
  w.json_string(e.doc);
  w.put('}');
}

// Called once for each name of a row, so `__add__` and `__radd__` get separate records with the
// same arguments, return type and doc. The name is passed in because the row only holds the
// combined list.
constexpr void write_slot_record(TextWriter& w, const SlotEntry& s, std::string_view name) {
  w.put("{\"kind\":\"slot_method\",\"name\":");
  w.json_string(name);
  w.put(",\"parent\":\"voq.Array\",");
  write_json_arguments(w, s.params, true, ParamKind::PositionalOnly);
  w.put(",\"returns\":");
  w.json_string(s.returns);
  w.put(",\"doc\":");
  w.json_string(s.doc);
  w.put('}');
}

// The annotation is fixed to `str`, so this fits only string attributes; one of another type would
// need its own annotation.
constexpr void write_attribute_record(TextWriter& w, std::string_view name, std::string_view value,
                                      std::string_view doc) {
  w.put("{\"kind\":\"attribute\",\"name\":");
  w.json_string(name);
  w.put(",\"parent\":\"voq\",\"annotation\":\"str\",\"value\":");
  w.json_string(value);
  w.put(",\"doc\":");
  w.json_string(doc);
  w.put('}');
}

// The k-th name of a blank-separated list (empty past the end).
constexpr std::string_view nth_name(std::string_view names, size_t k) {
  while (true) {
    const size_t blank = names.find(' ');
    // This test must come before the one for a missing blank: for the last name `blank` is npos,
    // and substr(0, npos) then returns the whole rest.
    if (k == 0) return names.substr(0, blank);
    if (blank == std::string_view::npos) return {};
    names.remove_prefix(blank + 1);
    --k;
  }
}

// Counts up to the first empty result, so a doubled blank in the list would end the count early
// and hide the names after it. An empty list counts as 0.
constexpr size_t name_count(std::string_view names) {
  size_t n = 0;
  while (!nth_name(names, n).empty()) ++n;
  return n;
}

// Slot methods flattened: (slot row, method name) in table order.
constexpr size_t kSlotMethodCount = [] {
  size_t n = 0;
  for (size_t i = 0; i < std::size(kArraySlots); ++i) n += name_count(kArraySlots[i].methods);
  return n;
}();
// Follows from the table: 9 rows with one name, 11 operator rows with a normal and a reflected
// name, and 6 comparisons give 9 + 22 + 6 = 37. Changing the names in a row means changing this
// number.
static_assert(kSlotMethodCount == 37);

struct SlotMethodRef {
  const SlotEntry* slot;
  std::string_view name;
};
// Finds the row by subtracting each row's name count from k until the rest falls inside a row. The
// first nine rows hold one name each, so k = 10 arrives at the `__add__` row as 1 and gives
// `__radd__`.
constexpr SlotMethodRef slot_method(size_t k) {
  for (size_t i = 0; i < std::size(kArraySlots); ++i) {
    const size_t n = name_count(kArraySlots[i].methods);
    if (k < n) return {&kArraySlots[i], nth_name(kArraySlots[i].methods, k)};
    k -= n;
  }
  // Past the end the slot is null. record_present and write_record use the pointer unchecked,
  // which holds because they call in only with indices below kSlotMethodCount.
  return {nullptr, {}};
}

// Record numbering: the module, the class, the functions, the members of
// `Array`, its slot methods, the two attributes.
constexpr size_t kFunctionsBase = 2;
constexpr size_t kMembersBase = kFunctionsBase + std::size(kModuleFunctions);
constexpr size_t kSlotsBase = kMembersBase + std::size(kArrayMembers);
constexpr size_t kAttributesBase = kSlotsBase + kSlotMethodCount;
constexpr size_t kRecordCount = kAttributesBase + 2;

// Asks the table row behind record i whether it is in use. The module, the class and the two
// attributes have no row and fall through to true. The ranges must match those in write_record, or
// a record would be kept or dropped on the strength of another row.
constexpr bool record_present(size_t i) {
  if (i >= kFunctionsBase && i < kMembersBase)
    return kModuleFunctions[i - kFunctionsBase].present();
  if (i >= kMembersBase && i < kSlotsBase) return kArrayMembers[i - kMembersBase].present();
  if (i >= kSlotsBase && i < kAttributesBase) return slot_method(i - kSlotsBase).slot->present();
  return true;
}

// The branches rely on their order: each tests only its upper bound, as the earlier ones have
// taken all smaller indices. The last branch takes everything left, so a third attribute needs a
// branch of its own as well as a larger kRecordCount.
constexpr void write_record(TextWriter& w, size_t i) {
  if (i == 0) {
    w.put("{\"kind\":\"module\",\"name\":\"voq\",\"parent\":null,\"doc\":");
    w.json_string(kModuleDoc);
    w.put('}');
  } else if (i == 1) {
    // "final" states that Array cannot be subclassed. It has to stay in step with the type flags
    // in create_array_type, which leave out Py_TPFLAGS_BASETYPE.
    w.put("{\"kind\":\"class\",\"name\":\"Array\",\"parent\":\"voq\",\"final\":true,\"doc\":");
    w.json_string(kClassDoc);
    w.put('}');
  } else if (i < kMembersBase) {
    write_function_record(w, kModuleFunctions[i - kFunctionsBase], false);
  } else if (i < kSlotsBase) {
    write_function_record(w, kArrayMembers[i - kMembersBase], true);
  } else if (i < kAttributesBase) {
    SlotMethodRef ref = slot_method(i - kSlotsBase);
    write_slot_record(w, *ref.slot, ref.name);
  } else if (i == kAttributesBase) {
    write_attribute_record(w, "__version__", kVersion, kVersionDoc);
  } else {
    write_attribute_record(w, "_build_profile", kBuildProfile, kBuildProfileDoc);
  }
}

template <size_t I>
struct RecordText {
  static constexpr auto write = [](TextWriter& w) { write_record(w, I); };
  static constexpr auto text = build_text<text_length(write)>(write);
};

// Uses the same test as present_records, so the array there is filled exactly up to its
// terminator.
constexpr size_t kPresentRecordCount = [] {
  size_t n = 0;
  for (size_t i = 0; i < kRecordCount; ++i) n += record_present(i) ? 1 : 0;
  return n;
}();

// The present records, then a null pointer.
template <size_t... I>
constexpr std::array<const char*, kPresentRecordCount + 1> present_records(
    std::index_sequence<I...>) {
  std::array<const char*, kPresentRecordCount + 1> out{};
  // n is the next free position in the output and moves only for records that are present. A fold
  // over the comma operator runs from left to right, so the records keep their numbering order and
  // the gaps close up.
  size_t n = 0;
  ((record_present(I) ? (out[n++] = RecordText<I>::text.data(), 0) : 0), ...);
  out[n] = nullptr;
  return out;
}
constexpr auto kPresentRecords = present_records(std::make_index_sequence<kRecordCount>{});

template <const FunctionEntry* Table, size_t I, bool Method>
struct DocText {
  static constexpr auto write = [](TextWriter& w) { write_docstring(w, Table[I], Method); };
  static constexpr auto text = build_text<text_length(write)>(write);
};

// ---------------------------------------------------------------------------
// Entries: one small function per table row, all through the one trampoline.

PyObject* call_fast(const FunctionEntry& entry, std::string_view class_name, PyObject* self,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return object_trampoline([&]() -> PyResult<Ref> {
    ArgumentSpec spec{entry.name, class_name, entry.params};
    PyResult<BoundArgs> bound = bind_arguments(spec, args, nargs, kwnames);
    // The error is moved into a new std::unexpected because the lambda returns PyResult<Ref>, a
    // different type from PyResult<BoundArgs>.
    if (!bound) return std::unexpected(std::move(bound).error());
    return entry.fast(self, *bound);
  });
}

// A C function pointer carries no data of its own, so the row index is built into the function as
// a template argument, one instance per row. `module` is the object given to PyCFunction_NewEx,
// and the body receives it as self.
template <size_t I>
PyObject* module_function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return call_fast(kModuleFunctions[I], {}, module, args, nargs, kwnames);
}

template <size_t I>
PyObject* method_fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return call_fast(kArrayMembers[I], "Array", self, args, nargs, kwnames);
}

// CPython calls METH_NOARGS functions with a second argument that is always null, so it stays
// unnamed. There is nothing to bind, and the body is called directly.
template <size_t I>
PyObject* method_noargs_entry(PyObject* self, PyObject*) {
  return object_trampoline([&]() { return kArrayMembers[I].noargs(self); });
}

// One function serves all properties, because PyGetSetDef has a closure field that can point to
// the table row. The row was made non-const only to fit that field and is read as const again
// here.
PyObject* getter_entry(PyObject* self, void* closure) {
  const auto* entry = static_cast<const FunctionEntry*>(closure);
  return object_trampoline([&]() { return entry->noargs(self); });
}

// PyMethodDef has a single pointer type for all calling conventions. The result must be registered
// with METH_FASTCALL | METH_KEYWORDS, which tells CPython to convert it back and pass four
// arguments; with other flags it would be called with the wrong signature.
PyCFunction as_cfunction(_PyCFunctionFastWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Makes a definition for every row, unregistered ones included, so that index i here matches
// kModuleFunctions[i]. There is no terminating entry, so the array must be walked by size. The
// names are used as C strings, which works because they come from whole literals.
template <size_t... I>
std::array<PyMethodDef, sizeof...(I)> module_method_defs(std::index_sequence<I...>) {
  return {PyMethodDef{kModuleFunctions[I].name.data(), as_cfunction(&module_function_entry<I>),
                      METH_FASTCALL | METH_KEYWORDS,
                      DocText<kModuleFunctions, I, false>::text.data()}...};
}

// Getter rows also end up with a definition, through the final return. create_array_type takes
// only the doc from it and never registers its function.
template <size_t I>
PyMethodDef array_method_def() {
  const FunctionEntry& e = kArrayMembers[I];
  const char* doc = DocText<kArrayMembers, I, true>::text.data();
  if (e.kind == MemberKind::NoArgs) {
    return {e.name.data(), &method_noargs_entry<I>, METH_NOARGS, doc};
  }
  return {e.name.data(), as_cfunction(&method_fast_entry<I>), METH_FASTCALL | METH_KEYWORDS, doc};
}

template <size_t... I>
std::array<PyMethodDef, sizeof...(I)> array_method_defs(std::index_sequence<I...>) {
  return {array_method_def<I>()...};
}

// ---------------------------------------------------------------------------
// Module creation.

// Adds a member under `name`: first to `__all__` (created on first use), then
// as an attribute.
PyStatus add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means that the list has to be created; any other exception is
    // passed on. The AttributeError must be cleared before further API calls, which expect no
    // exception to be pending.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetched();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fetched();
  }
  if (!PyList_Check(all.get())) {
    return raise(PyExc_TypeError,
                 format("'{}' object cannot be converted to 'PyList'", type_name(all.get())));
  }
  // PyList_Append takes its own reference, so the one held by the Ref is released at the end of
  // the scope without affecting the list.
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object || PyList_Append(all.get(), name_object.get()) < 0) return fetched();
  if (PyObject_SetAttrString(module, name, value) < 0) return fetched();
  return {};
}

PyStatus add_string_attr(PyObject* module, const char* name, const char* value) {
  Ref text = Ref::steal(PyUnicode_FromString(value));
  if (!text) return fetched();
  return add_to_module(module, name, text.get());
}

// Runs once for each module object created, and returns 0 on success or -1 with an exception, as
// Python expects of an exec slot. The resulting `__all__` starts with "Array", goes on with the
// registered functions in table order and ends with the two string attributes.
int module_exec(PyObject* module) {
  return trampoline<int>(-1, [&]() -> PyResult<int> {
    if (module == nullptr) return fetched();
    if (!PyModule_Check(module)) {
      return raise(PyExc_TypeError,
                   format("'{}' object cannot be converted to 'PyModule'", type_name(module)));
    }
    // The NumPy API comes first, so if NumPy cannot be loaded the import fails before anything has
    // been added to the module.
    if (PyStatus imported = import_numpy_api(); !imported) {
      return std::unexpected(std::move(imported).error());
    }
    PyResult<PyTypeObject*> type = create_array_type();
    if (!type) return std::unexpected(std::move(type).error());
    // Setting the attribute takes a new reference, so the one kept in create_array_type remains
    // and the type outlives the module.
    if (PyStatus added = add_to_module(module, "Array", reinterpret_cast<PyObject*>(*type));
        !added) {
      return std::unexpected(std::move(added).error());
    }

    // Static because a function object keeps a pointer to its PyMethodDef and does not copy it; a
    // local array would leave the functions pointing to freed stack memory once this call returns.
    static auto defs = module_method_defs(std::make_index_sequence<std::size(kModuleFunctions)>{});
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return fetched();
    for (size_t i = 0; i < defs.size(); ++i) {
      // Skipping here, and not when the definitions are made, keeps defs[i] and
      // kModuleFunctions[i] on the same row.
      if (!kModuleFunctions[i].present()) continue;
      // The module becomes the function's self and its name becomes `__module__`. The new
      // reference is dropped at the end of the round, after the module has taken its own.
      Ref function = Ref::steal(PyCFunction_NewEx(&defs[i], module, module_name.get()));
      if (!function) return fetched();
      if (PyStatus added = add_to_module(module, defs[i].ml_name, function.get()); !added) {
        return std::unexpected(std::move(added).error());
      }
    }
    if (PyStatus added = add_string_attr(module, "__version__", kVersion); !added) {
      return std::unexpected(std::move(added).error());
    }
    if (PyStatus added = add_string_attr(module, "_build_profile", kBuildProfile); !added) {
      return std::unexpected(std::move(added).error());
    }
    return 0;
  });
}

// The presence of an exec slot selects multi-phase initialization: Python creates the module
// object itself and then calls module_exec to fill it.
PyModuleDef_Slot kModuleDefSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The type object and the NumPy objects are process-wide, so the module
    // cannot be shared by several interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size of 0 means that the module keeps no state of its own, and multi-phase initialization
// does not accept a negative size. The method table is null because module_exec adds the functions
// itself, which also enters them in `__all__`.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "voq",   kModuleDoc, 0,       nullptr,
    kModuleDefSlots,       nullptr, nullptr,    nullptr,
};

#if PY_VERSION_HEX >= 0x030F0000
// The slot list of the export hook, with the slot identifiers of the 3.15
// interface: exec, the per-module token, the flag slot, the name, the doc.
PyModuleDef_Slot kExportSlots[] = {
    {0x55, reinterpret_cast<void*>(&module_exec)},
    {0x2006d, &kModuleDef},
    {0x40057, reinterpret_cast<void*>(static_cast<uintptr_t>(1))},
    {0x20064, const_cast<char*>("voq")},
    {0x20065, const_cast<char*>(kModuleDoc)},
    {0, nullptr},
};
#endif

}  // namespace

PyResult<PyTypeObject*> create_array_type() {
  // Built once with the interpreter lock held and kept for the process.
  static PyTypeObject* type = nullptr;
  // The cached pointer is borrowed by callers and must not be released by them. It is set only
  // after success, so a failed attempt is repeated by the next call, which fills the static arrays
  // again from the start.
  if (type != nullptr) return type;

  // The type and its descriptors keep pointers into these arrays, so all of them are static. This
  // one has an entry for each member row, at the same index.
  static auto methods_storage =
      array_method_defs(std::make_index_sequence<std::size(kArrayMembers)>{});
  // Both lists have room for all rows plus a terminator, so neither can overflow however the rows
  // are divided between methods and properties.
  static std::array<PyMethodDef, std::size(kArrayMembers) + 1> methods{};
  static std::array<PyGetSetDef, std::size(kArrayMembers) + 1> getters{};
  size_t n_methods = 0;
  size_t n_getters = 0;
  for (size_t i = 0; i < std::size(kArrayMembers); ++i) {
    const FunctionEntry& e = kArrayMembers[i];
    if (!e.present()) continue;
    if (e.kind == MemberKind::Getter) {
      // The null setter makes the property read-only. The closure points to the table row itself,
      // which is what getter_entry expects; the row is never written to through it.
      getters[n_getters++] = PyGetSetDef{e.name.data(), &getter_entry, nullptr,
                                         methods_storage[i].ml_doc, const_cast<FunctionEntry*>(&e)};
    } else {
      methods[n_methods++] = methods_storage[i];
    }
  }
  // CPython walks both lists until it meets an entry with a null name, so the terminators must
  // follow directly after the last used entry.
  methods[n_methods] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  getters[n_getters] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};

  // The 5 extra places are the four fixed slots set below and the terminator. A further fixed slot
  // needs a larger number here.
  static std::array<PyType_Slot, std::size(kArraySlots) + 5> slots{};
  size_t n_slots = 0;
  slots[n_slots++] = {Py_tp_doc, const_cast<char*>(kClassDoc.data())};
  slots[n_slots++] = {Py_tp_dealloc, reinterpret_cast<void*>(&array_dealloc)};
  slots[n_slots++] = {Py_tp_methods, methods.data()};
  slots[n_slots++] = {Py_tp_getset, getters.data()};
  for (const SlotEntry& s : kArraySlots) {
    // function() is the slot_function helper stored in the row; calling it gives the pointer to
    // the actual slot function.
    if (s.present()) slots[n_slots++] = {s.slot, s.function()};
  }
  slots[n_slots] = {0, nullptr};

  // The part of the name before the last dot becomes the `__module__` of the type. The flags make
  // `Array()` raise a TypeError, so instances come only from C++ code, and forbid changing
  // attributes of the type. As Py_TPFLAGS_BASETYPE is absent, Python code cannot derive from it.
  static PyType_Spec spec = {
      "voq.Array",
      static_cast<int>(sizeof(ArrayObjectPy)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots.data(),
  };
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) return fetched();
  // The new reference from PyType_FromSpec is kept here for good, which is what lets callers use
  // the pointer without counting.
  type = reinterpret_cast<PyTypeObject*>(created);
  return type;
}

// For callers that have no way to return an error. After a successful import it just returns the
// cached pointer; a failure to create the type ends in panic().
PyTypeObject* array_type() {
  PyResult<PyTypeObject*> type = create_array_type();
  if (!type) {
    // The exception has to be put back first, since PyErr_WriteUnraisable prints the one that is
    // pending. This way the cause is printed before the panic.
    std::move(type).error().restore();
    PyErr_WriteUnraisable(nullptr);
    panic("failed to create the type object of class voq.Array");
  }
  return *type;
}

}  // namespace voq::py

extern "C" {

// One JSON record per Python-visible item, for stub generators; the module
// never reads them. A null pointer ends the list.
__attribute__((visibility("default"))) extern const char* const* const voq_introspection_records;
__attribute__((visibility("default"))) extern const size_t voq_introspection_record_count;
// Const variables have internal linkage unless declared otherwise. The extern declarations above
// give these two external linkage, so both symbols can be found in the built library.
const char* const* const voq_introspection_records = voq::py::kPresentRecords.data();
// Counts the records without the null pointer that ends the list.
const size_t voq_introspection_record_count = voq::py::kPresentRecordCount;

// Returns the definition and not a finished module. The function must bear the module's name after
// `PyInit_`, since the import system looks it up by that name.
PyMODINIT_FUNC PyInit_voq(void) {
  return PyModuleDef_Init(&voq::py::kModuleDef);
}

#if PY_VERSION_HEX >= 0x030F0000
// The counterpart of PyInit_voq for interpreters that look for an export hook. It hands over the
// slot list directly, and the list leads to the same module_exec, so both ways build the same
// module.
__attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport_voq(void) {
  return voq::py::kExportSlots;
}
#endif
}
