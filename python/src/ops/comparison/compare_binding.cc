#include "ops/comparison/compare_binding.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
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

// The relation with the operands swapped: a < b is b > a.
constexpr Comparison mirrored(Comparison op) {
  switch (op) {
    case Comparison::Less:
      return Comparison::Greater;
    case Comparison::LessEqual:
      return Comparison::GreaterEqual;
    case Comparison::Greater:
      return Comparison::Less;
    case Comparison::GreaterEqual:
      return Comparison::LessEqual;
    default:
      return op;
  }
}

// Where a Python int v lies that no value of the comparison's kind equals:
// strictly beside `bound` (above it or below), with no value of the kind
// between the two. `range_end`: the bound is the end of the kind's range.
struct Beside {
  ScalarArg bound;
  bool above;
  bool range_end;
};

// The sign of v - x for a Python int v within 64 bits and a float x.
int sign_of_difference(__int128 v, double x) {
  if (!(std::fabs(x) < 0x1p100)) return x > 0 ? -1 : 1;
  const double whole = std::floor(x);
  const auto below = static_cast<__int128>(whole);
  if (v != below) return v < below ? -1 : 1;
  return whole == x ? 0 : -1;
}

// The sign of the Python int minus `nearest`, one of the two values of a
// float kind around it. An int beyond 64 bits has its own nearest f64 only:
// `nearest` lies around that f64 too, so the int lies on the f64's side of
// it, or on its own side of the f64 when the two are one value.
int python_int_side(const ScalarArg& scalar, double nearest) {
  if (scalar.beyond_64_bits == 0) return sign_of_difference(python_int_value(scalar), nearest);
  if (nearest != scalar.real) return scalar.real > nearest ? 1 : -1;
  return scalar.real_error;
}

// The scalar operand when it is such an int: one outside an integer kind's
// range, or one that a float or complex kind does not hold, between two of
// its values (past the finite ones: beside an infinity). Nothing when the
// kind holds its value: the scalar compares as it converts.
PyResult<std::optional<Beside>> python_int_beside(const ScalarArg& scalar, ScalarKind kind) {
  const IntRange range = python_int_range(scalar, kind);
  if (range != IntRange::Fits) {
    return Beside{python_int_bound(scalar, kind, range), range == IntRange::Above, true};
  }
  const NumberClass number_class = scalar_kind_info(kind).number_class;
  const bool rounds = number_class == NumberClass::Float || number_class == NumberClass::Complex;
  if (!rounds || !is_python_int(scalar)) return std::nullopt;
  // Every rounding on the way to the kind is monotonic, so the value it
  // gives is one of the two around the int.
  VOQ_TRY(Operand converted, operand_to_typed(scalar, kind));
  ScalarArg nearest = std::get<ScalarArg>(std::move(converted));
  const int side = python_int_side(scalar, nearest.real);
  if (side == 0) return std::nullopt;
  return Beside{std::move(nearest), side > 0, false};
}

// `x seen v` for v strictly beside b as a relation of x with b that gives the
// same answer for every x of the kind. Equality has one only when b is the
// end of the kind's range (x > max is never true, x <= max always).
constexpr Comparison relation_beside(Comparison seen, bool above) {
  switch (seen) {
    case Comparison::Less:
    case Comparison::LessEqual:
      return above ? Comparison::LessEqual : Comparison::Less;
    case Comparison::Greater:
    case Comparison::GreaterEqual:
      return above ? Comparison::Greater : Comparison::GreaterEqual;
    case Comparison::Equal:
      return above ? Comparison::Greater : Comparison::Less;
    case Comparison::NotEqual:
      return above ? Comparison::LessEqual : Comparison::GreaterEqual;
  }
  return seen;
}

bool is_integer_class(OperandClass cls) {
  return cls.number_class == static_cast<uint8_t>(NumberClass::Signed) ||
         cls.number_class == static_cast<uint8_t>(NumberClass::Unsigned);
}

// The kinds the two operands compare in: the entry's for both, except where
// the table takes two integer operands into a float (u64 with a signed
// operand, or two Python ints of either sign): then the signed operand
// compares in i64 and the unsigned one in u64, exactly. A Python int outside
// its kind's range then lies beyond the other kind's range too (below i64 or
// above u64), so the relation with its bound holds for the other operand.
std::array<ScalarKind, 2> comparison_kinds(const std::array<Operand, 2>& operands,
                                           ScalarKind entry_kind) {
  const std::array<OperandClass, 2> classes{classify_operand(operands[0]),
                                            classify_operand(operands[1])};
  const bool integers = is_integer_class(classes[0]) && is_integer_class(classes[1]);
  if (!integers || scalar_kind_info(entry_kind).number_class != NumberClass::Float) {
    return {entry_kind, entry_kind};
  }
  const auto kind_of = [](OperandClass cls) {
    return cls.number_class == static_cast<uint8_t>(NumberClass::Signed) ? ScalarKind::I64
                                                                         : ScalarKind::U64;
  };
  return {kind_of(classes[0]), kind_of(classes[1])};
}

PyResult<ArrayRef> new_comparison(Comparison op, std::array<Operand, 2> operands,
                                  std::array<ScalarKind, 2> kinds) {
  std::array<std::optional<ArrayRef>, 2> typed;
  for (size_t k = 0; k < 2; ++k) {
    VOQ_TRY(Operand converted, operand_to_typed(std::move(operands[k]), kinds[k]));
    VOQ_TRY(typed[k], operand_to_storage(std::move(converted)));
  }
  return closure_result(new_comparison_array(op, std::move(*typed[0]), std::move(*typed[1]),
                                             kinds[0], kinds[1]));
}

bool is_python_float(const Operand& operand) {
  const auto* scalar = std::get_if<ScalarArg>(&operand);
  return scalar != nullptr && scalar->number_class == NumberClass::Float &&
         scalar->width == WIDTH_UNKNOWN;
}

// The kind in which a bool or integer operand (an array, a NumPy scalar or a
// Python int within 64 bits) meets a Python float: f64, which holds every
// value of 32 bits or fewer, else its own 64-bit kind. Nothing for any other
// operand.
std::optional<ScalarKind> kind_against_python_float(const Operand& operand) {
  const auto* scalar = std::get_if<ScalarArg>(&operand);
  if (scalar != nullptr && scalar->beyond_64_bits != 0) return std::nullopt;
  const OperandClass cls = classify_operand(operand);
  const bool wide = cls.width == 3 || cls.width == WIDTH_UNKNOWN;
  switch (cls.number_class) {
    case static_cast<uint8_t>(NumberClass::Bool):
      return ScalarKind::F64;
    case static_cast<uint8_t>(NumberClass::Unsigned):
      return wide ? ScalarKind::U64 : ScalarKind::F64;
    case static_cast<uint8_t>(NumberClass::Signed):
      return wide ? ScalarKind::I64 : ScalarKind::F64;
    default:
      return std::nullopt;
  }
}

// `operands[float_index]`, a Python float v, against the bool or integer
// operand x, which compares in `kind` (from kind_against_python_float), with
// the exact answer where the table's float kind would round either of them.
// In f64 both are exact unless x has 64 bits; then v is replaced by an
// integer of x's kind: its own value when it is a whole number in the kind's
// range, else the integer b next to it (the floor of v, or the end of the
// range v lies past), with x's relation to v rewritten as one to b. x == v
// for a fraction v stays in f64: an integer rounds to a whole f64, never to
// v. NaN and the infinities compare in f64 too, where every x is finite.
PyResult<ArrayRef> compare_with_python_float(Comparison op, std::array<Operand, 2> operands,
                                             size_t float_index, ScalarKind kind) {
  constexpr std::array<ScalarKind, 2> in_f64{ScalarKind::F64, ScalarKind::F64};
  auto& scalar = std::get<ScalarArg>(operands[float_index]);
  const double value = scalar.real;
  if (kind == ScalarKind::F64 || !std::isfinite(value)) {
    return new_comparison(op, std::move(operands), in_f64);
  }
  const bool is_signed = kind == ScalarKind::I64;
  const double range_begin = is_signed ? -0x1p63 : 0.0;
  const double range_end = is_signed ? 0x1p63 : 0x1p64;  // one past the last value
  const bool below = value < range_begin;
  const bool above = value >= range_end;
  const double whole = std::floor(value);
  // The relation as x sees it, x seen v, then as x sees the integer.
  const Comparison seen = float_index == 0 ? mirrored(op) : op;
  Comparison seen_integer = seen;
  if (below || above) {
    // No value of the kind lies between v and the end of the range past it.
    seen_integer = relation_beside(seen, above);
  } else if (whole != value) {
    if (seen == Comparison::Equal || seen == Comparison::NotEqual) {
      return new_comparison(op, std::move(operands), in_f64);
    }
    seen_integer = relation_beside(seen, true);
  }
  scalar.beyond_64_bits = 0;
  scalar.width = WIDTH_UNKNOWN;
  if (is_signed) {
    scalar.number_class = NumberClass::Signed;
    scalar.int_value = above   ? std::numeric_limits<int64_t>::max()
                       : below ? std::numeric_limits<int64_t>::min()
                               : static_cast<int64_t>(whole);
  } else {
    scalar.number_class = NumberClass::Unsigned;
    scalar.uint_value = above   ? std::numeric_limits<uint64_t>::max()
                        : below ? 0
                                : static_cast<uint64_t>(whole);
  }
  const Comparison relation = float_index == 0 ? mirrored(seen_integer) : seen_integer;
  return new_comparison(relation, std::move(operands), {kind, kind});
}

// A comparison through its table, except that every answer is the
// mathematically right one. Two integer operands that the table takes into
// a float compare as i64 and u64 instead. A Python int that no value of its
// kind equals is never wrapped or rounded: the node compares the other
// operand x with the value beside it (the nearest bound of an integer kind's
// range, a value of a float kind next to it) by a relation that gives every
// element the right answer (x <= max is always true, x > max never; x == v is
// never true where v lies between two floats, so it becomes x == NaN). A
// bool or integer operand meets a Python float exactly too, not in the small
// float kind the table gives it (u8 with 100.01 would compare in f16, where
// the two are one value); a float operand takes a Python float in its own
// kind, as NumPy does. The result stays lazy, of the usual shape and dtype,
// with the operands in the caller's order.
PyResult<ArrayRef> compare(Comparison op, const DispatchTable<2>& table, Operand a, Operand b) {
  std::array<Operand, 2> operands{std::move(a), std::move(b)};
  const DispatchEntry<2>* entry = find_entry(table, operands);
  if (entry == nullptr) return dispatch_op(table, std::move(operands));
  for (size_t i = 0; i < 2; ++i) {
    if (!is_python_float(operands[i])) continue;
    const std::optional<ScalarKind> kind = kind_against_python_float(operands[1 - i]);
    if (kind) return compare_with_python_float(op, std::move(operands), i, *kind);
  }
  const ScalarKind entry_kind = entry->operands[0].kind;
  const std::array<ScalarKind, 2> kinds = comparison_kinds(operands, entry_kind);
  for (size_t i = 0; i < 2; ++i) {
    const auto* scalar = std::get_if<ScalarArg>(&operands[i]);
    if (scalar == nullptr) continue;
    VOQ_TRY(std::optional<Beside> beside, python_int_beside(*scalar, kinds[i]));
    if (!beside) continue;
    // The relation as the other operand x sees it: x op v.
    const Comparison seen = i == 0 ? mirrored(op) : op;
    Comparison relation = relation_beside(seen, beside->above);
    if (!beside->range_end && (seen == Comparison::Equal || seen == Comparison::NotEqual)) {
      beside->bound.real = std::numeric_limits<double>::quiet_NaN();
      relation = seen;
    }
    if (i == 0) relation = mirrored(relation);
    operands[i] = std::move(beside->bound);
    return new_comparison(relation, std::move(operands), kinds);
  }
  if (kinds[0] == entry_kind && kinds[1] == entry_kind) {
    return dispatch_op(table, std::move(operands));
  }
  return new_comparison(op, std::move(operands), kinds);
}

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
  return compare(Comparison::Less, LESS_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_less_equal(Operand a, Operand b) {
  return compare(Comparison::LessEqual, LESS_EQUAL_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_greater(Operand a, Operand b) {
  return compare(Comparison::Greater, GREATER_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_greater_equal(Operand a, Operand b) {
  return compare(Comparison::GreaterEqual, GREATER_EQUAL_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_equal(Operand a, Operand b) {
  return compare(Comparison::Equal, EQUAL_TABLE, std::move(a), std::move(b));
}
PyResult<ArrayRef> op_not_equal(Operand a, Operand b) {
  return compare(Comparison::NotEqual, NOT_EQUAL_TABLE, std::move(a), std::move(b));
}

namespace {

bool beyond_64_bits(const Operand& operand) {
  const auto* scalar = std::get_if<ScalarArg>(&operand);
  return scalar != nullptr && scalar->beyond_64_bits != 0;
}

// `a op b` for the interpreter's comparison code `op`.
PyResult<Ref> comparison_call(PyObject* a_object, PyObject* b_object, int op) {
  VOQ_TRY(Operand a, operand_from_object(a_object, ArrayParams{}, false, WideInts::Keep));
  VOQ_TRY(Operand b, operand_from_object(b_object, ArrayParams{}, false, WideInts::Keep));
  // No dtype holds either: the interpreter compares them exactly.
  if (beyond_64_bits(a) && beyond_64_bits(b)) {
    const int holds = PyObject_RichCompareBool(a_object, b_object, op);
    if (holds < 0) return fetched();
    ScalarArg answer;
    answer.bool_value = holds == 1;
    return operand_into_array_object(std::move(answer));
  }
  VOQ_TRY(auto broadcast, broadcast_binary_operands(std::move(a), std::move(b)));
  auto& [left, right] = broadcast;
  switch (op) {
    case Py_LT:
      return into_array_object(op_less(std::move(left), std::move(right)));
    case Py_LE:
      return into_array_object(op_less_equal(std::move(left), std::move(right)));
    case Py_EQ:
      return into_array_object(op_equal(std::move(left), std::move(right)));
    case Py_NE:
      return into_array_object(op_not_equal(std::move(left), std::move(right)));
    case Py_GT:
      return into_array_object(op_greater(std::move(left), std::move(right)));
    case Py_GE:
      return into_array_object(op_greater_equal(std::move(left), std::move(right)));
    default:
      panic("invalid rich comparison code");
  }
}

}  // namespace

template <int PythonOp>
PyResult<Ref> bind_comparison(const BoundArgs& args) {
  return comparison_call(args.required(0), args.required(1), PythonOp);
}
template PyResult<Ref> bind_comparison<Py_LT>(const BoundArgs&);
template PyResult<Ref> bind_comparison<Py_LE>(const BoundArgs&);
template PyResult<Ref> bind_comparison<Py_EQ>(const BoundArgs&);
template PyResult<Ref> bind_comparison<Py_NE>(const BoundArgs&);
template PyResult<Ref> bind_comparison<Py_GT>(const BoundArgs&);
template PyResult<Ref> bind_comparison<Py_GE>(const BoundArgs&);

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
  return object_trampoline([&]() -> PyResult<Ref> { return comparison_call(self, other, op); });
}

}  // namespace voq::py
