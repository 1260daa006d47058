/*
 * Connects the bitwise, logical, shift, rotation, maximum and minimum operations to the shared
 * dispatch driver. Each operation has a constant table of entries, and an entry pairs the kinds
 * its two operands must convert to with a closure that builds the lazy node for those kinds. The
 * op_ functions only choose a table and hand their operands on. Which dtype results is therefore
 * settled by the contents and the order of the tables, not by code in the functions.
 */
#include "ops/binary/bitops_binding.h"

#include <array>
#include <utility>

#include "ops/binary/bitwise_storage.h"
#include "ops/binary/extremum_storage.h"
#include "ops/common/dispatch.h"

namespace voq::py {
namespace {

using K = ScalarKind;

// One instance exists per operation and kind, which gives each table entry a plain function
// pointer with both already fixed. The operands are moved into the new node.
template <BitwiseOp Op, ScalarKind T>
PyResult<ArrayRef> bitwise_closure(std::array<ArrayRef, 2> operands) {
  return closure_result(new_bitwise_array(Op, std::move(operands[0]), std::move(operands[1]), T));
}
// T is the kind of the value. The kind of the amount is not passed on here; the table entry fixes
// it through shift_amount_kind.
template <ShiftOp Op, ScalarKind T>
PyResult<ArrayRef> shift_closure(std::array<ArrayRef, 2> operands) {
  return closure_result(new_shift_array(Op, std::move(operands[0]), std::move(operands[1]), T));
}
template <ExtremumOp Op, ScalarKind T>
PyResult<ArrayRef> extremum_closure(std::array<ArrayRef, 2> operands) {
  return closure_result(
      new_extremum_array(Op, std::move(operands[0]), std::move(operands[1]), T));
}

// The pack expands to one entry per kind in the order written, and that order is the order of
// preference. The policy is a parameter because the logical tables coerce while the bitwise ones
// accept only safe casts.
template <BitwiseOp Op, CastPolicy Policy, ScalarKind... Kinds>
constexpr std::array<DispatchEntry<2>, sizeof...(Kinds)> bitwise_entries() {
  return {DispatchEntry<2>{&bitwise_closure<Op, Kinds>,
                           {OperandSpec{Policy, Kinds}, OperandSpec{Policy, Kinds}}}...};
}
// The amount has the value's kind for the shifts, u32 for the rotations.
template <ShiftOp Op, ScalarKind... Kinds>
constexpr std::array<DispatchEntry<2>, sizeof...(Kinds)> shift_entries() {
  // The two operand specs can differ here, unlike in the other tables: a rotation of an `i64`
  // value asks for an `i64` value and a `u32` amount.
  return {DispatchEntry<2>{&shift_closure<Op, Kinds>,
                           {OperandSpec{CastPolicy::Safe, Kinds},
                            OperandSpec{CastPolicy::Safe, shift_amount_kind(Op, Kinds)}}}...};
}
template <ExtremumOp Op, ScalarKind... Kinds>
constexpr std::array<DispatchEntry<2>, sizeof...(Kinds)> extremum_entries() {
  return {DispatchEntry<2>{&extremum_closure<Op, Kinds>,
                           {OperandSpec{CastPolicy::Safe, Kinds},
                            OperandSpec{CastPolicy::Safe, Kinds}}}...};
}

// bool first, so that two bool operands stay bool (a bool operand with an
// integer one takes the integer's entry); then unsigned before signed at
// each width, narrow before wide.
template <BitwiseOp Op>
inline constexpr auto BITWISE_ENTRIES =
    bitwise_entries<Op, CastPolicy::Safe, K::Bool, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32,
                    K::U64, K::I64>();
// Any operand, complex included, converted to bool (nonzero is true).
template <BitwiseOp Op>
inline constexpr auto LOGICAL_ENTRIES = bitwise_entries<Op, CastPolicy::Coerce, K::Bool>();
// There is no bool entry, so a shift never yields bool. Value and amount share one kind: a `u8`
// array shifted by an `i16` array passes over the `u8`, `i8` and `u16` entries and is computed as
// `i16`.
template <ShiftOp Op>
inline constexpr auto SHIFT_ENTRIES =
    shift_entries<Op, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64>();
// The rotations put the signed kind first at each width.
template <ShiftOp Op>
inline constexpr auto ROTATE_ENTRIES =
    shift_entries<Op, K::I8, K::U8, K::I16, K::U16, K::I32, K::U32, K::I64, K::U64>();
// bool first here too: maximum and minimum of two bool arrays are bool.
template <ExtremumOp Op>
inline constexpr auto EXTREMUM_ENTRIES =
    extremum_entries<Op, K::Bool, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64,
                     K::F16, K::F32, K::F64>();

// For a `u8` and an `i8` array the first entry that holds both is `i16`, so that is the dtype of
// the result. No float or complex entry exists in these three tables.
inline constexpr DispatchTable<2> BITWISE_AND_TABLE{"bitwise_and", BITWISE_ENTRIES<BitwiseOp::And>};
inline constexpr DispatchTable<2> BITWISE_OR_TABLE{"bitwise_or", BITWISE_ENTRIES<BitwiseOp::Or>};
inline constexpr DispatchTable<2> BITWISE_XOR_TABLE{"bitwise_xor", BITWISE_ENTRIES<BitwiseOp::Xor>};
// The logical operations reuse the bitwise operators on operands already turned into bool. That
// conversion makes the difference: 2 and 1 are both nonzero, so `logical_and` gives True, while
// `bitwise_and` of the same numbers gives 0.
inline constexpr DispatchTable<2> LOGICAL_AND_TABLE{"logical_and", LOGICAL_ENTRIES<BitwiseOp::And>};
inline constexpr DispatchTable<2> LOGICAL_OR_TABLE{"logical_or", LOGICAL_ENTRIES<BitwiseOp::Or>};
inline constexpr DispatchTable<2> LOGICAL_XOR_TABLE{"logical_xor", LOGICAL_ENTRIES<BitwiseOp::Xor>};
inline constexpr DispatchTable<2> LEFT_SHIFT_TABLE{"bitwise_left_shift",
                                                   SHIFT_ENTRIES<ShiftOp::ShiftLeft>};
inline constexpr DispatchTable<2> RIGHT_SHIFT_TABLE{"bitwise_right_shift",
                                                    SHIFT_ENTRIES<ShiftOp::ShiftRight>};
// The amount is cast to `u32` under the Safe policy whatever the width of the value, so it plays
// no part in choosing the dtype of the result.
inline constexpr DispatchTable<2> ROTATE_LEFT_TABLE{"bitwise_rotate_left",
                                                    ROTATE_ENTRIES<ShiftOp::RotateLeft>};
inline constexpr DispatchTable<2> ROTATE_RIGHT_TABLE{"bitwise_rotate_right",
                                                     ROTATE_ENTRIES<ShiftOp::RotateRight>};
// The entries cover the twelve real dtypes listed in the docstrings of maximum and minimum, with
// no complex kind. An `i32` array with an `f32` array gives `f64`, the first kind that holds both.
inline constexpr DispatchTable<2> MAXIMUM_TABLE{"maximum", EXTREMUM_ENTRIES<ExtremumOp::Maximum>};
inline constexpr DispatchTable<2> MINIMUM_TABLE{"minimum", EXTREMUM_ENTRIES<ExtremumOp::Minimum>};

// Packs the operands in call order, which must match the order of the specs in each entry.
PyResult<ArrayRef> dispatch_pair(const DispatchTable<2>& table, Operand a, Operand b) {
  return dispatch_op(table, {std::move(a), std::move(b)});
}

}  // namespace

PyResult<ArrayRef> op_bitwise_and(Operand a, Operand b) {
  return dispatch_pair(BITWISE_AND_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_bitwise_or(Operand a, Operand b) {
  return dispatch_pair(BITWISE_OR_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_bitwise_xor(Operand a, Operand b) {
  return dispatch_pair(BITWISE_XOR_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_logical_and(Operand a, Operand b) {
  return dispatch_pair(LOGICAL_AND_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_logical_or(Operand a, Operand b) {
  return dispatch_pair(LOGICAL_OR_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_logical_xor(Operand a, Operand b) {
  return dispatch_pair(LOGICAL_XOR_TABLE, std::move(a), std::move(b));
}
// The value comes first and the amount second, as in the entries of shift_entries. Swapping them
// would still compile, since both are plain operands.
PyResult<ArrayRef> op_bitwise_left_shift(Operand value, Operand amount) {
  return dispatch_pair(LEFT_SHIFT_TABLE, std::move(value), std::move(amount));
}
PyResult<ArrayRef> op_bitwise_right_shift(Operand value, Operand amount) {
  return dispatch_pair(RIGHT_SHIFT_TABLE, std::move(value), std::move(amount));
}
PyResult<ArrayRef> op_bitwise_rotate_left(Operand value, Operand amount) {
  return dispatch_pair(ROTATE_LEFT_TABLE, std::move(value), std::move(amount));
}
PyResult<ArrayRef> op_bitwise_rotate_right(Operand value, Operand amount) {
  return dispatch_pair(ROTATE_RIGHT_TABLE, std::move(value), std::move(amount));
}
// The result keeps the dtype of the chosen entry, so two bool arrays give a bool array.
PyResult<ArrayRef> op_maximum(Operand a, Operand b) {
  return dispatch_pair(MAXIMUM_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_minimum(Operand a, Operand b) {
  return dispatch_pair(MINIMUM_TABLE, std::move(a), std::move(b));
}

}  // namespace voq::py
