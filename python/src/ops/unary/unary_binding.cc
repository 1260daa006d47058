/*
 * Runs the one-operand operations by table lookup. A binding turns its Python argument into an
 * `Operand`, and `dispatch_op` matches it against a constexpr table whose entries name the dtype
 * kinds taken and the function that builds the node. The plain operations share `TABLES`, indexed
 * by `UnaryBinding`, while `log` and `clamp` have tables of their own because their constructors
 * take an extra argument that travels through the dispatch. Results become Python objects in the
 * bindings and in `unary_slot`, so `unary_impl` can hand a bare `ArrayRef` to C++ callers.
 */
#include "ops/unary/unary_binding.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "array_object.h"
#include "binding_bodies.h"
#include "ops/common/dispatch.h"
#include "ops/common/operand.h"
#include "ops/unary/unary_storage.h"

namespace voq::py {
namespace {

using K = ScalarKind;
using P = CastPolicy;

// The node a table's entries build, for every entry dtype alike.
template <UnaryOp Op>
PyResult<ArrayRef> construct_unary(std::array<ArrayRef, 1> inputs) {
  return from_core(unary_array(Op, std::move(inputs[0])));
}

// The pack expands to one entry per kind, in the order written: `Cos` with VOQ_FLOATS gives three
// entries, for F16, F32 and F64, with the same constructor and policy.
template <auto Construct, P Policy, K... Kinds>
inline constexpr DispatchEntry<1> ENTRIES[] = {{Construct, {{{Policy, Kinds}}}}...};

template <UnaryOp Op, P Policy, K... Kinds>
constexpr DispatchTable<1> table(std::string_view name) {
  return {name, ENTRIES<&construct_unary<Op>, Policy, Kinds...>};
}

// Bare comma lists, so that they can be spliced between other kinds in a `table<...>` argument
// list.
#define VOQ_FLOATS K::F16, K::F32, K::F64
#define VOQ_BIT_KINDS K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64

// In `UnaryBinding` order. Under a safe policy the first accepting entry
// wins, so the order of the kinds is part of the behaviour.
constexpr DispatchTable<1> TABLES[] = {
    table<UnaryOp::Cos, P::Safe, VOQ_FLOATS>("cos"),
    table<UnaryOp::Exp, P::Safe, VOQ_FLOATS>("exp"),
    table<UnaryOp::Sin, P::Safe, VOQ_FLOATS>("sin"),
    table<UnaryOp::Tan, P::Safe, VOQ_FLOATS>("tan"),
    table<UnaryOp::Acos, P::Safe, VOQ_FLOATS>("acos"),
    table<UnaryOp::Asin, P::Safe, VOQ_FLOATS>("asin"),
    table<UnaryOp::Atan, P::Safe, VOQ_FLOATS>("atan"),
    table<UnaryOp::Ceil, P::Exact, VOQ_FLOATS>("ceil"),
    table<UnaryOp::Floor, P::Exact, VOQ_FLOATS>("floor"),
    table<UnaryOp::Round, P::Exact, VOQ_FLOATS>("round"),
    table<UnaryOp::IsNan, P::Exact, VOQ_FLOATS>("is_nan"),
    table<UnaryOp::IsFinite, P::Exact, VOQ_FLOATS>("is_finite"),
    table<UnaryOp::IsInfinite, P::Exact, VOQ_FLOATS>("is_infinite"),
    table<UnaryOp::Sign, P::Exact, K::I8, K::U8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64,
          VOQ_FLOATS>("sign"),
    table<UnaryOp::Abs, P::Exact, K::I8, K::I16, K::I32, K::I64, VOQ_FLOATS, K::ComplexF32,
          K::ComplexF64>("absolute"),
    table<UnaryOp::Neg, P::Safe, K::I8, K::I16, K::I32, K::I64, VOQ_FLOATS, K::ComplexF32,
          K::ComplexF64>("negative"),
    table<UnaryOp::Not, P::Exact, K::Bool, VOQ_BIT_KINDS>("bitwise_not"),
    table<UnaryOp::Not, P::Coerce, K::Bool>("logical_not"),
    table<UnaryOp::CountOnes, P::Exact, VOQ_BIT_KINDS>("count_ones"),
    table<UnaryOp::CountZeros, P::Exact, VOQ_BIT_KINDS>("count_zeros"),
    table<UnaryOp::LeadingZeros, P::Exact, VOQ_BIT_KINDS>("leading_zeros"),
    table<UnaryOp::TrailingZeros, P::Exact, VOQ_BIT_KINDS>("trailing_zeros"),
    table<UnaryOp::SwapBytes, P::Exact, VOQ_BIT_KINDS>("swap_bytes"),
    table<UnaryOp::ReverseBits, P::Exact, VOQ_BIT_KINDS>("reverse_bits"),
    table<UnaryOp::Real, P::Exact, K::ComplexF32, K::ComplexF64>("real"),
    table<UnaryOp::Imag, P::Exact, K::ComplexF32, K::ComplexF64>("imag"),
    table<UnaryOp::Sqrt, P::Safe, VOQ_FLOATS>("sqrt"),
    table<UnaryOp::Square, P::Exact, K::I8, K::I16, K::I32, K::I64, K::U8, K::U16, K::U32, K::U64,
          VOQ_FLOATS, K::ComplexF32, K::ComplexF64>("square"),
};
// `Square` is the last enumerator, with value 27, so 28 tables are needed. Only the count is
// checked: a new operation must take the same position in the enum and in `TABLES`, and this line
// must name the new last enumerator if one is added after `Square`.
static_assert(std::size(TABLES) == static_cast<size_t>(UnaryBinding::Square) + 1);

// log: the natural logarithm, or a `Map` with the factor 1/ln(base).
PyResult<ArrayRef> construct_log(std::array<ArrayRef, 1> inputs, std::optional<double> factor) {
  // For base 10 the factor is 1/2.302585, about 0.4343, so an element of 100 gives 4.60517 *
  // 0.4343 = 2.
  if (!factor) return from_core(unary_array(UnaryOp::Ln, std::move(inputs[0])));
  return from_core(log_base_array(std::move(inputs[0]), *factor));
}
constexpr DispatchEntry<1, std::optional<double>> LOG_ENTRIES[] = {
    {construct_log, {{{P::Safe, K::F16}}}},
    {construct_log, {{{P::Safe, K::F32}}}},
    {construct_log, {{{P::Safe, K::F64}}}},
};
constexpr DispatchTable<1, std::optional<double>> LOG_TABLE{"log", LOG_ENTRIES};

// clamp: the limits as given (absent when not given).
struct ClampLimitArgs {
  std::optional<ScalarArg> min;
  std::optional<ScalarArg> max;
};

// One limit as an element of the array's kind: integers keep their low
// bits, floats truncate and saturate toward integers (NaN gives 0) and
// round to nearest toward floats (f16 through f32); complex is refused.
using LimitBytes = std::optional<std::array<std::byte, 8>>;
PyResult<LimitBytes> clamp_limit(const std::optional<ScalarArg>& limit, ScalarKind kind) {
  if (!limit) return std::nullopt;
  // Tested on the limit's own class before the conversion, so the message speaks of limits rather
  // than of a failed cast.
  if (limit->number_class == NumberClass::Complex) {
    return raise(PyExc_TypeError,
                 "clamp does not support complex limits; pass a real-valued min and max");
  }
  VOQ_TRY(Operand typed, operand_to_typed(*limit, kind));
  // Eight bytes hold the widest kinds in `CLAMP_ENTRIES` (U64, I64 and F64); for a narrower kind
  // `limits_ordered` reads just the first sizeof(T) bytes.
  std::array<std::byte, 8> bytes{};
  scalar_element_bytes(std::get<ScalarArg>(typed), bytes.data());
  return bytes;
}

// lower <= upper in the kind's order; a NaN limit fails.
bool limits_ordered(ScalarKind kind, const std::byte* lower, const std::byte* upper) {
  return visit_scalar_kind(kind, [&]<class T>(std::type_identity<T>) {
    // Complex numbers have no order, but the lambda must compile for these kinds too.
    // `CLAMP_ENTRIES` has no complex entry, so `clamp` does not get here with one.
    if constexpr (std::is_same_v<T, c64> || std::is_same_v<T, c128>) {
      return false;
    } else {
      T lo;
      T hi;
      // The limits arrive as plain bytes with no alignment promised for T, so they are copied out
      // rather than read through a cast pointer.
      std::memcpy(&lo, lower, sizeof(T));
      std::memcpy(&hi, upper, sizeof(T));
      if constexpr (std::is_same_v<T, f16>) {
        // Widening f16 to float is exact, so the order is that of the half values themselves.
        return hi.to_float() >= lo.to_float();
      } else {
        // Keep the test in this form: a comparison with NaN is false, so NaN is refused, whereas
        // `!(hi < lo)` would let it pass. Equal limits are accepted.
        return hi >= lo;
      }
    }
  });
}

// Runs after the dispatch because the limits are converted to the kind of the array. Their order
// is tested on the converted values: for a U8 array a max of 300 keeps its low bits, 300 - 256 =
// 44, so min=100 with max=300 raises the ValueError.
PyResult<ArrayRef> construct_clamp(std::array<ArrayRef, 1> inputs, const ClampLimitArgs* limits) {
  const ScalarKind kind = inputs[0].meta().dtype.scalar();
  // The first failure, min's before max's, is raised.
  VOQ_TRY(LimitBytes lower, clamp_limit(limits->min, kind));
  VOQ_TRY(LimitBytes upper, clamp_limit(limits->max, kind));
  if (lower && upper && !limits_ordered(kind, lower->data(), upper->data())) {
    return raise(PyExc_ValueError, "min must be less than or equal to max");
  }
  // A null pointer leaves that side open. The other pointers lead into the local `lower` and
  // `upper`, which are valid for the duration of this call.
  return from_core(clamp_array(std::move(inputs[0]), lower ? lower->data() : nullptr,
                               upper ? upper->data() : nullptr));
}
constexpr DispatchEntry<1, const ClampLimitArgs*> CLAMP_ENTRIES[] = {
    {construct_clamp, {{{P::Exact, K::Bool}}}}, {construct_clamp, {{{P::Exact, K::U8}}}},
    {construct_clamp, {{{P::Exact, K::I8}}}},   {construct_clamp, {{{P::Exact, K::U16}}}},
    {construct_clamp, {{{P::Exact, K::I16}}}},  {construct_clamp, {{{P::Exact, K::U32}}}},
    {construct_clamp, {{{P::Exact, K::I32}}}},  {construct_clamp, {{{P::Exact, K::U64}}}},
    {construct_clamp, {{{P::Exact, K::I64}}}},  {construct_clamp, {{{P::Exact, K::F16}}}},
    {construct_clamp, {{{P::Exact, K::F32}}}},  {construct_clamp, {{{P::Exact, K::F64}}}},
};
constexpr DispatchTable<1, const ClampLimitArgs*> CLAMP_TABLE{"clamp", CLAMP_ENTRIES};

PyResult<std::optional<ScalarArg>> limit_argument(PyObject* object) {
  // An omitted limit and an explicit None read alike, so `clamp(a, None, 5)` sets the upper limit
  // alone.
  if (object == nullptr || object == Py_None) return std::nullopt;
  VOQ_TRY(Operand operand, operand_from_object(object, ArrayParams{}, true));
  return std::get<ScalarArg>(std::move(operand));
}

// Python's number slots return a bare `PyObject*`, so `object_trampoline` stands between them and
// the `PyResult` code; the work itself is the same `unary_impl` path as elsewhere.
PyObject* unary_slot(PyObject* self, UnaryBinding op) {
  return object_trampoline(
      [&]() -> PyResult<Ref> { return into_array_object(unary_impl(op, self)); });
}

}  // namespace

PyResult<ArrayRef> unary_impl(UnaryBinding op, PyObject* array) {
  VOQ_TRY(Operand operand, operand_from_object(array, ArrayParams{}, false));
  // The enum value is the table index, which is why `TABLES` must keep the enum's order.
  return dispatch_op(TABLES[static_cast<size_t>(op)], std::array<Operand, 1>{std::move(operand)});
}

PyResult<Ref> bind_log(const BoundArgs& args) {
  // The base is converted before the array is looked at.
  std::optional<double> factor;
  if (!args.absent(1)) {
    VOQ_TRY(double base, with_argument_note("base", to_f64(args[1])));
    // Not validated: base 1 gives +inf, base 0 gives -0, a negative base NaN.
    factor = 1.0 / std::log(base);
  }
  VOQ_TRY(Operand operand, operand_from_object(args.required(0), ArrayParams{}, false));
  return into_array_object(
      dispatch_op(LOG_TABLE, std::array<Operand, 1>{std::move(operand)}, factor));
}

PyResult<Ref> bind_clamp(const BoundArgs& args) {
  // Unlike in `bind_log`, the array is converted first, so its failure is raised before that of a
  // limit, and min's before max's.
  VOQ_TRY(Operand operand, operand_from_object(args.required(0), ArrayParams{}, false));
  ClampLimitArgs limits;
  VOQ_TRY(limits.min, limit_argument(args[1]));
  VOQ_TRY(limits.max, limit_argument(args[2]));
  // Without limits no dtype is tested: the input, whatever its dtype, is the
  // result (an `Array` argument as the very object).
  if (!limits.min && !limits.max) return operand_into_array_object(std::move(operand));
  // The pointer has exactly the extra type of `CLAMP_TABLE`, const included. It refers to this
  // frame's `limits`, which outlives the dispatch.
  const ClampLimitArgs* extra = &limits;
  return into_array_object(
      dispatch_op(CLAMP_TABLE, std::array<Operand, 1>{std::move(operand)}, extra));
}

PyObject* array_slot_negative(PyObject* self) {
  return unary_slot(self, UnaryBinding::Negative);
}
PyObject* array_slot_absolute(PyObject* self) {
  return unary_slot(self, UnaryBinding::Absolute);
}
PyObject* array_slot_invert(PyObject* self) {
  return unary_slot(self, UnaryBinding::BitwiseNot);
}

}  // namespace voq::py
