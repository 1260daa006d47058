#include "ops/comparison/compare_binding.h"

#include <array>
#include <variant>

#include "binding_bodies.h"
#include "ops/common/dispatch.h"
#include "ops/comparison/compare_storage.h"
#include "panic.h"

namespace voq::py {
namespace {

using K = ScalarKind;
using compare::ApproxEqTolerances;

template <Comparison Op, ScalarKind T>
PyResult<ArrayRef> comparison_closure(std::array<ArrayRef, 2> operands) {
  return closure_result(
      new_comparison_array(Op, std::move(operands[0]), std::move(operands[1]), T));
}

template <Comparison Op, ScalarKind... Kinds>
constexpr std::array<DispatchEntry<2>, sizeof...(Kinds)> comparison_entries() {
  return {DispatchEntry<2>{&comparison_closure<Op, Kinds>,
                           {OperandSpec{CastPolicy::Safe, Kinds}, {CastPolicy::Safe, Kinds}}}...};
}

// bool first, then the integers narrow before wide and unsigned before
// signed, then the floats: the first entry that takes both operands without
// loss decides the dtype. Only equality has complex entries.
template <Comparison Op>
inline constexpr auto ORDERING_ENTRIES =
    comparison_entries<Op, K::Bool, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64,
                       K::F16, K::F32, K::F64>();
template <Comparison Op>
inline constexpr auto EQUALITY_ENTRIES =
    comparison_entries<Op, K::Bool, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64,
                       K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64>();

inline constexpr DispatchTable<2> LESS_TABLE{"less", ORDERING_ENTRIES<Comparison::Less>};
inline constexpr DispatchTable<2> LESS_EQUAL_TABLE{"less_equal",
                                                   ORDERING_ENTRIES<Comparison::LessEqual>};
inline constexpr DispatchTable<2> GREATER_TABLE{"greater", ORDERING_ENTRIES<Comparison::Greater>};
inline constexpr DispatchTable<2> GREATER_EQUAL_TABLE{"greater_equal",
                                                      ORDERING_ENTRIES<Comparison::GreaterEqual>};
inline constexpr DispatchTable<2> EQUAL_TABLE{"equal", EQUALITY_ENTRIES<Comparison::Equal>};
inline constexpr DispatchTable<2> NOT_EQUAL_TABLE{"not_equal",
                                                  EQUALITY_ENTRIES<Comparison::NotEqual>};

// ---- isclose ----

std::unexpected<PyErr> complex_tolerance_error() {
  return raise(PyExc_TypeError, "a complex can't be cast to a real type for rtol or atol");
}

// A real tolerance in R (f32 values are rounded once, from the integer or
// the f64 they hold); a complex one is refused.
template <class R>
PyResult<R> real_tolerance(const ScalarArg& value) {
  switch (value.number_class) {
    case NumberClass::Bool:
      return value.bool_value ? R(1) : R(0);
    case NumberClass::Unsigned:
      return static_cast<R>(value.uint_value);
    case NumberClass::Signed:
      return static_cast<R>(value.int_value);
    case NumberClass::Float:
      return static_cast<R>(value.real);
    case NumberClass::Complex:
      return complex_tolerance_error();
  }
  panic("invalid number class");
}

// f16 tolerances are rounded to f32 first, then narrowed: an atol of 65519
// becomes 65504, 65520 infinity.
template <class T>
PyResult<T> tolerance_as(const ScalarArg& value) {
  if constexpr (std::is_same_v<T, f16>) {
    VOQ_TRY(float single, real_tolerance<float>(value));
    return f16::from_float(single);
  } else {
    return real_tolerance<T>(value);
  }
}

template <class T>
PyResult<ApproxEqTolerances<T>> tolerances_for(const ScalarArg& rtol, const ScalarArg& atol) {
  if constexpr (compare::is_complex_v<T>) {
    using R = decltype(T{}.re);
    VOQ_TRY(R relative, real_tolerance<R>(rtol));
    // A complex atol gives the real and the imaginary parts their own.
    if (atol.number_class == NumberClass::Complex) {
      return ApproxEqTolerances<T>{{static_cast<R>(atol.real), static_cast<R>(atol.imag)},
                                   relative};
    }
    VOQ_TRY(R absolute, real_tolerance<R>(atol));
    return ApproxEqTolerances<T>{{absolute, absolute}, relative};
  } else {
    VOQ_TRY(T relative, tolerance_as<T>(rtol));
    VOQ_TRY(T absolute, tolerance_as<T>(atol));
    return ApproxEqTolerances<T>{relative, absolute};
  }
}

template <class T>
PyResult<ArrayRef> isclose_closure(std::array<ArrayRef, 2> operands, const ScalarArg& rtol,
                                   const ScalarArg& atol) {
  VOQ_TRY(ApproxEqTolerances<T> tolerances, tolerances_for<T>(rtol, atol));
  return closure_result(
      new_approx_eq_array<T>(std::move(operands[0]), std::move(operands[1]), tolerances));
}

using IsCloseEntry = DispatchEntry<2, const ScalarArg&, const ScalarArg&>;

template <class T>
constexpr IsCloseEntry isclose_entry() {
  constexpr ScalarKind kind = scalar_kind_of<T>;
  return {&isclose_closure<T>, {OperandSpec{CastPolicy::Safe, kind}, {CastPolicy::Safe, kind}}};
}

inline constexpr IsCloseEntry ISCLOSE_ENTRIES[] = {isclose_entry<f16>(), isclose_entry<float>(),
                                                   isclose_entry<double>(), isclose_entry<c64>(),
                                                   isclose_entry<c128>()};
inline constexpr DispatchTable<2, const ScalarArg&, const ScalarArg&> ISCLOSE_TABLE{
    "isclose", ISCLOSE_ENTRIES};

// A tolerance argument as a scalar value: a Python or NumPy scalar, nothing
// that converts to an array.
PyResult<ScalarArg> extract_scalar_operand(PyObject* object) {
  VOQ_TRY(Operand operand, operand_from_object(object, ArrayParams{}, true));
  if (auto* scalar = std::get_if<ScalarArg>(&operand)) return std::move(*scalar);
  return raise(PyExc_TypeError, "expected a scalar value");
}

}  // namespace

PyResult<ArrayRef> op_less(Operand a, Operand b) {
  return dispatch_op(LESS_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_less_equal(Operand a, Operand b) {
  return dispatch_op(LESS_EQUAL_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_greater(Operand a, Operand b) {
  return dispatch_op(GREATER_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_greater_equal(Operand a, Operand b) {
  return dispatch_op(GREATER_EQUAL_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_equal(Operand a, Operand b) {
  return dispatch_op(EQUAL_TABLE, {std::move(a), std::move(b)});
}
PyResult<ArrayRef> op_not_equal(Operand a, Operand b) {
  return dispatch_op(NOT_EQUAL_TABLE, {std::move(a), std::move(b)});
}

PyResult<Ref> bind_isclose(const BoundArgs& args) {
  VOQ_TRY(const ScalarArg rtol, extract_scalar_operand(args.required(2)));
  VOQ_TRY(const ScalarArg atol, extract_scalar_operand(args.required(3)));
  VOQ_TRY(Operand a, operand_from_object(args.required(0), ArrayParams{}, false));
  VOQ_TRY(Operand b, operand_from_object(args.required(1), ArrayParams{}, false));
  VOQ_TRY(auto broadcast, broadcast_binary_operands(std::move(a), std::move(b)));
  return into_array_object(dispatch_op<2, const ScalarArg&, const ScalarArg&>(
      ISCLOSE_TABLE, {std::move(broadcast[0]), std::move(broadcast[1])}, rtol, atol));
}

PyObject* array_slot_richcompare(PyObject* self, PyObject* other, int op) {
  return object_trampoline([&]() -> PyResult<Ref> {
    switch (op) {
      case Py_LT:
        return two_operand_call<op_less>(self, other);
      case Py_LE:
        return two_operand_call<op_less_equal>(self, other);
      case Py_EQ:
        return two_operand_call<op_equal>(self, other);
      case Py_NE:
        return two_operand_call<op_not_equal>(self, other);
      case Py_GT:
        return two_operand_call<op_greater>(self, other);
      case Py_GE:
        return two_operand_call<op_greater_equal>(self, other);
      default:
        panic("invalid rich comparison code");
    }
  });
}

}  // namespace voq::py
