#include "ops/binary/arith_binding.h"

#include <array>
#include <variant>

#include "binding_bodies.h"
#include "ops/binary/arith_storage.h"
#include "ops/common/dispatch.h"
#include "ops/unary/unary_storage.h"

namespace voq::py {
namespace {

using K = ScalarKind;

constexpr OperandSpec safe(ScalarKind kind) {
  return {CastPolicy::Safe, kind};
}

template <ArithOp Op, ScalarKind T>
PyResult<ArrayRef> arith_closure(std::array<ArrayRef, 2> operands) {
  return closure_result(new_arith_array(Op, std::move(operands[0]), std::move(operands[1]), T));
}

template <ArithOp Op, ScalarKind... Kinds>
constexpr std::array<DispatchEntry<2>, sizeof...(Kinds)> arith_entries() {
  return {DispatchEntry<2>{&arith_closure<Op, Kinds>, {safe(Kinds), safe(Kinds)}}...};
}

// Integers first, narrow before wide and unsigned before signed, then the
// floats and the complex types: the first entry that takes both operands
// without loss decides the dtype.
template <ArithOp Op>
inline constexpr auto ALL_NUMBER_ENTRIES =
    arith_entries<Op, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64, K::F16,
                  K::F32, K::F64, K::ComplexF32, K::ComplexF64>();
inline constexpr auto DIVIDE_ENTRIES =
    arith_entries<ArithOp::Divide, K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64>();
inline constexpr auto FLOOR_DIVIDE_ENTRIES =
    arith_entries<ArithOp::Divide, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64>();

inline constexpr DispatchTable<2> ADD_TABLE{"add", ALL_NUMBER_ENTRIES<ArithOp::Add>};
inline constexpr DispatchTable<2> SUBTRACT_TABLE{"subtract", ALL_NUMBER_ENTRIES<ArithOp::Subtract>};
inline constexpr DispatchTable<2> MULTIPLY_TABLE{"multiply", ALL_NUMBER_ENTRIES<ArithOp::Multiply>};
inline constexpr DispatchTable<2> DIVIDE_TABLE{"divide", DIVIDE_ENTRIES};
inline constexpr DispatchTable<2> FLOOR_DIVIDE_TABLE{"floor_divide", FLOOR_DIVIDE_ENTRIES};

// The three power tables. The exponent-2 and exponent-0.5 closures check the
// exponent like any operand, then build the one-input node of the base and
// let the exponent go.
template <ScalarKind Base, ScalarKind Exponent>
struct PowClosure {
  static PyResult<ArrayRef> call(std::array<ArrayRef, 2> operands) {
    return closure_result(
        new_pow_array(std::move(operands[0]), std::move(operands[1]), Base, Exponent));
  }
};

template <UnaryOp Op>
struct UnaryPowerClosure {
  template <ScalarKind Base, ScalarKind Exponent>
  struct Of {
    static PyResult<ArrayRef> call(std::array<ArrayRef, 2> operands) {
      VOQ_TRY(IntoType<Base> base, closure_result(typed_downcast<Base>(std::move(operands[0]))));
      VOQ_TRY(IntoType<Exponent> exponent,
              closure_result(typed_downcast<Exponent>(std::move(operands[1]))));
      // The exponent is released after the node is built.
      return closure_result(new_unary_math_array(Op, base.array(), Base));
    }
  };
};
template <ScalarKind B, ScalarKind E>
using SquareClosure = UnaryPowerClosure<UnaryOp::Square>::Of<B, E>;
template <ScalarKind B, ScalarKind E>
using SqrtClosure = UnaryPowerClosure<UnaryOp::Sqrt>::Of<B, E>;

struct PowerPair {
  ScalarKind base;
  ScalarKind exponent;
};

template <template <ScalarKind, ScalarKind> class Closure, PowerPair... Pairs>
constexpr std::array<DispatchEntry<2>, sizeof...(Pairs)> power_entries() {
  return {DispatchEntry<2>{&Closure<Pairs.base, Pairs.exponent>::call,
                           {safe(Pairs.base), safe(Pairs.exponent)}}...};
}

// An integer base takes the unsigned exponent of its width (u32 for the
// 64-bit bases); a float base an i32 exponent before one of its own type.
template <template <ScalarKind, ScalarKind> class Closure>
inline constexpr auto ALL_POWER_ENTRIES =
    power_entries<Closure, PowerPair{K::U8, K::U8}, PowerPair{K::I8, K::U8},
                  PowerPair{K::U16, K::U16}, PowerPair{K::I16, K::U16}, PowerPair{K::U32, K::U32},
                  PowerPair{K::I32, K::U32}, PowerPair{K::U64, K::U32}, PowerPair{K::I64, K::U32},
                  PowerPair{K::F32, K::I32}, PowerPair{K::F32, K::F32}, PowerPair{K::F64, K::I32},
                  PowerPair{K::F64, K::F64}>();
inline constexpr auto SQRT_ENTRIES =
    power_entries<SqrtClosure, PowerPair{K::F32, K::I32}, PowerPair{K::F32, K::F32},
                  PowerPair{K::F64, K::I32}, PowerPair{K::F64, K::F64}>();

inline constexpr DispatchTable<2> POWER_TABLE{"power", ALL_POWER_ENTRIES<PowClosure>};
inline constexpr DispatchTable<2> SQUARE_TABLE{"power", ALL_POWER_ENTRIES<SquareClosure>};
inline constexpr DispatchTable<2> SQRT_TABLE{"power", SQRT_ENTRIES};

// The table for an exponent: exact comparisons on a scalar's held value (a
// bool, a complex number or any array takes the general table).
const DispatchTable<2>& power_table_for(const Operand& exponent) {
  const auto* scalar = std::get_if<ScalarArg>(&exponent);
  if (scalar == nullptr) return POWER_TABLE;
  switch (scalar->number_class) {
    case NumberClass::Signed:
      return scalar->int_value == 2 ? SQUARE_TABLE : POWER_TABLE;
    case NumberClass::Unsigned:
      return scalar->uint_value == 2 ? SQUARE_TABLE : POWER_TABLE;
    case NumberClass::Float:
      if (scalar->real == 2.0) return SQUARE_TABLE;
      return scalar->real == 0.5 ? SQRT_TABLE : POWER_TABLE;
    default:
      return POWER_TABLE;
  }
}

}  // namespace

PyResult<ArrayRef> op_add(Operand a, Operand b) {
  return dispatch_op(ADD_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_subtract(Operand a, Operand b) {
  return dispatch_op(SUBTRACT_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_multiply(Operand a, Operand b) {
  return dispatch_op(MULTIPLY_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_divide(Operand a, Operand b) {
  return dispatch_op(DIVIDE_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_floor_divide(Operand a, Operand b) {
  return dispatch_op(FLOOR_DIVIDE_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_power(Operand base, Operand exponent) {
  const DispatchTable<2>& table = power_table_for(exponent);
  return dispatch_op(table, {std::move(base), std::move(exponent)});
}

PyObject* array_slot_pow(PyObject* base, PyObject* exponent, PyObject* modulo) {
  return object_trampoline([&]() -> PyResult<Ref> {
    if (!is_array(base) && !is_array(exponent)) return Ref::borrow(Py_NotImplemented);
    if (modulo != Py_None) {
      return raise(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
    }
    return two_operand_call<op_power>(base, exponent);
  });
}

}  // namespace voq::py
