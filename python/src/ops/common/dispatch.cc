/*
 * Decides whether a table entry accepts a set of operands and turns each operand into the dtype of
 * the chosen entry. find_entry passes the operand classes through scan_classes, which settles the
 * width of unsized scalars, and then tests them with dtype_promote_accepts. dispatch_op hands each
 * operand to operand_to_typed, where arrays go to cast_dispatch and scalars are converted by value
 * in scalar_to_kind. That conversion checks the range of a Python int first, because
 * convert_scalar and store_scalar make no such check.
 */
#include "ops/common/dispatch.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "array_object.h"
#include "ops/cast/cast_rules.h"
#include "ops/mod.h"
#include "operand_names.h"
#include "util/text.h"

namespace voq::py {
namespace {

// The widest dtype of a class takes every integer width (f64, c128).
constexpr uint8_t WIDEST = 3;

struct EntryClass {
  NumberClass number_class;
  uint8_t width;
};

EntryClass entry_class(ScalarKind kind) {
  const ScalarKindInfo& info = scalar_kind_info(kind);
  return {info.number_class, info.width_code};
}

bool width_fits(uint8_t width, bool fits) {
  return width == WIDTH_UNKNOWN || fits;
}

// The value of a scalar operand in the wide form it is held in, as the kind
// whose element type carries it (bool, u64, i64, f64 or c128), converted to
// `To` by the cast rules.
template <ScalarKind To>
cast_detail::element_t<To> convert_scalar(const ScalarArg& s) {
  // A Python int beyond 64 bits has its nearest f64 only; no integer kind
  // asks for it (its range check comes first).
  if (s.beyond_64_bits != 0) return CastOp<ScalarKind::F64, To>::apply(s.real);
  switch (s.number_class) {
    case NumberClass::Bool:
      return CastOp<ScalarKind::Bool, To>::apply(s.bool_value ? 1 : 0);
    case NumberClass::Unsigned:
      return CastOp<ScalarKind::U64, To>::apply(s.uint_value);
    case NumberClass::Signed:
      return CastOp<ScalarKind::I64, To>::apply(s.int_value);
    case NumberClass::Float:
      return CastOp<ScalarKind::F64, To>::apply(s.real);
    case NumberClass::Complex:
      break;
  }
  // Only bool and complex targets have a conversion from complex. scalar_to_kind refuses the other
  // kinds before it gets here, so the panic marks a broken precondition.
  if constexpr (scalar_kind_info(To).number_class == NumberClass::Complex ||
                To == ScalarKind::Bool) {
    return CastOp<ScalarKind::ComplexF64, To>::apply(c128{s.real, s.imag});
  } else {
    panic("a complex scalar has no value of a real kind");
  }
}

// Stores `value` of kind K back into the wide form of a scalar of kind K.
template <ScalarKind K>
void store_scalar(ScalarArg& s, cast_detail::element_t<K> value) {
  const ScalarKindInfo& info = scalar_kind_info(K);
  // Class and width have to change together with the value, because later readers pick the field
  // by them. With a known width the scalar no longer counts as a Python int, and the beyond-64-bit
  // marks no longer apply.
  s.number_class = info.number_class;
  s.width = info.width_code;
  s.beyond_64_bits = 0;
  s.real_error = 0;
  using T = cast_detail::element_t<K>;
  if constexpr (K == ScalarKind::Bool) {
    s.bool_value = value != 0;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    s.uint_value = value;
  } else if constexpr (std::is_integral_v<T>) {
    s.int_value = value;
  } else if constexpr (std::is_same_v<T, f16>) {
    s.real = static_cast<double>(value.to_float());
  } else if constexpr (std::is_floating_point_v<T>) {
    s.real = static_cast<double>(value);
  } else {
    s.real = static_cast<double>(value.re);
    s.imag = static_cast<double>(value.im);
  }
}

// The range of an integer kind; nullopt for bool and the non-integer kinds.
struct IntBounds {
  // 128 bits hold both the i64 minimum, -2^63, and the u64 maximum, 2^64 - 1, so one signed
  // comparison serves every integer kind.
  __int128 min;
  __int128 max;
};
std::optional<IntBounds> integer_bounds(ScalarKind kind) {
  return visit_scalar_kind(kind, [](auto tag) -> std::optional<IntBounds> {
    using T = typename decltype(tag)::type;
    // bool is an integral type in C++ and has to be excluded by name; a Python int converted to
    // bool is thus never out of range.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return IntBounds{std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
    } else {
      return std::nullopt;
    }
  });
}

// A scalar converted to `kind` by value. An f16 target is reached through
// f32 (rounded to nearest from the held value), as NumPy-free code would.
PyResult<ScalarArg> scalar_to_kind(ScalarArg s, ScalarKind kind) {
  if (python_int_range(s, kind) != IntRange::Fits) {
    if (s.beyond_64_bits != 0) {
      return raise(PyExc_OverflowError, "Integer value is too large to fit in 64 bits");
    }
    // The sign and a 64-bit magnitude are formatted apart. The value lies between -2^63 and 2^64 -
    // 1 here, so the magnitude fits u64 even for -2^63.
    const __int128 value = python_int_value(s);
    const std::string digits = value < 0 ? format("-{}", static_cast<uint64_t>(-value))
                                         : format("{}", static_cast<uint64_t>(value));
    return raise(PyExc_OverflowError, format("Python integer {} out of bounds for {}", digits,
                                             canonical_dtype(kind)));
  }
  if (s.number_class == NumberClass::Complex &&
      scalar_kind_info(kind).number_class != NumberClass::Complex && kind != ScalarKind::Bool) {
    return raise(PyExc_TypeError, format("Unsupported cast from {} to {}",
                                         canonical_dtype(ScalarKind::ComplexF64),
                                         canonical_dtype(kind)));
  }
  visit_scalar_kind(kind, [&](auto tag) {
    using T = typename decltype(tag)::type;
    constexpr ScalarKind K = scalar_kind_of<T>;
    if constexpr (K == ScalarKind::F16) {
      const float wide = convert_scalar<ScalarKind::F32>(s);
      store_scalar<K>(s, CastOp<ScalarKind::F32, ScalarKind::F16>::apply(wide));
    } else {
      store_scalar<K>(s, convert_scalar<K>(s));
    }
  });
  return s;
}

}  // namespace

bool is_python_int(const ScalarArg& scalar) {
  return scalar.width == WIDTH_UNKNOWN && (scalar.number_class == NumberClass::Signed ||
                                           scalar.number_class == NumberClass::Unsigned);
}

__int128 python_int_value(const ScalarArg& s) {
  return s.number_class == NumberClass::Unsigned ? static_cast<__int128>(s.uint_value)
                                                 : static_cast<__int128>(s.int_value);
}

IntRange python_int_range(const ScalarArg& scalar, ScalarKind kind) {
  if (!is_python_int(scalar)) return IntRange::Fits;
  const std::optional<IntBounds> bounds = integer_bounds(kind);
  if (!bounds) return IntRange::Fits;
  // A wide int has to be caught before python_int_value, since wide_int_scalar fills in only its
  // f64 form.
  if (scalar.beyond_64_bits != 0) {
    return scalar.beyond_64_bits > 0 ? IntRange::Above : IntRange::Below;
  }
  // Both bounds are inclusive: for u8, 255 is Fits, 256 is Above and -1 is Below.
  const __int128 value = python_int_value(scalar);
  if (value < bounds->min) return IntRange::Below;
  return value > bounds->max ? IntRange::Above : IntRange::Fits;
}

ScalarArg python_int_bound(ScalarArg scalar, ScalarKind kind, IntRange range) {
  const std::optional<IntBounds> bounds = integer_bounds(kind);
  if (!bounds || range == IntRange::Fits) panic("a bound replaces a Python int out of range");
  const __int128 bound = range == IntRange::Above ? bounds->max : bounds->min;
  scalar.beyond_64_bits = 0;
  // Only the u64 maximum exceeds the i64 range and needs the unsigned form; 300 against u8 becomes
  // a signed 255. The width is left as it was, so the result is still a Python int, now one that
  // fits.
  if (bound > std::numeric_limits<int64_t>::max()) {
    scalar.number_class = NumberClass::Unsigned;
    scalar.uint_value = static_cast<uint64_t>(bound);
  } else {
    scalar.number_class = NumberClass::Signed;
    scalar.int_value = static_cast<int64_t>(bound);
  }
  return scalar;
}

bool dtype_promote_accepts(OperandSpec spec, OperandClass cls) {
  if (cls.number_class == CLASS_NOT_PLAIN) return false;
  const auto o = static_cast<NumberClass>(cls.number_class);
  const uint8_t r = cls.width;
  const EntryClass e = entry_class(spec.kind);
  switch (spec.policy) {
    case CastPolicy::Coerce:
      return o != NumberClass::Complex || e.number_class == NumberClass::Bool ||
             e.number_class == NumberClass::Complex;
    case CastPolicy::Exact:
      return o == e.number_class && width_fits(r, r == e.width);
    case CastPolicy::Safe:
      break;
  }
  // Number classes are compared by their order: bool, unsigned, signed, float, complex. Safe does
  // not go down it, so a signed operand, a Python int such as 5 included, is refused by an
  // unsigned entry whatever its width.
  if (o > e.number_class) return false;
  if (o == NumberClass::Bool) return true;
  if (o == e.number_class) return width_fits(r, r <= e.width);
  switch (e.number_class) {
    case NumberClass::Signed:  // o is unsigned
      // The signed kind needs a strictly larger width to hold the whole unsigned range: u32, up to
      // 2^32 - 1, goes into i64, but u64 does not.
      return width_fits(r, r < e.width);
    case NumberClass::Float:
    case NumberClass::Complex:
      if (o == NumberClass::Float) return width_fits(r, r <= e.width);  // float into complex
      // An integer needs a wider float in the same way, so i16 goes to an f32 entry and i32 does
      // not; the widest entry takes 64-bit integers too.
      return width_fits(r, e.width == WIDEST || r < e.width);
    default:
      return false;
  }
}

std::optional<std::span<const OperandClass>> scan_classes(std::span<OperandClass> classes) {
  // One sized operand is enough to leave the others unsized: next to an f32 array, a Python 2.0
  // fits a float entry of any width, while two Python floats are both tested as 64-bit. The
  // caller's array is edited in place and the returned span views it, so it must outlive the
  // result.
  bool all_unsized = true;
  for (const OperandClass& cls : classes) {
    if (cls.number_class == CLASS_NOT_PLAIN) return std::nullopt;
    all_unsized = all_unsized && cls.width == WIDTH_UNKNOWN;
  }
  if (all_unsized) {
    for (OperandClass& cls : classes) {
      if (cls.number_class != static_cast<uint8_t>(NumberClass::Bool)) cls.width = WIDEST;
    }
  }
  return std::span<const OperandClass>(classes);
}

PyErr unsupported_dtypes_error(std::string_view op_name, std::span<const Operand> operands) {
  std::vector<OperandTypeInfo> infos;
  for (const Operand& operand : operands) {
    OperandTypeInfo info;
    if (const auto* scalar = std::get_if<ScalarArg>(&operand)) {
      info.number_class = scalar->number_class;
      info.width_code = scalar->width;
    } else if (const auto* array = std::get_if<ArrayArg>(&operand)) {
      // A borrowed pointer into the operand's array; the operands have to stay alive until the
      // names are made.
      info.array_dtype = &array_value(array->object.get()).array.meta().dtype;
    } else {
      info.array_dtype = &std::get<HandleArg>(operand).array.meta().dtype;
    }
    infos.push_back(info);
  }
  std::vector<std::string> names;
  operand_dtype_names(infos, names);
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return PyErr::lazy(PyExc_RuntimeError,
                     format("Op {} does not support operands with dtypes [{}]", op_name, joined));
}

void closure_dtype_panic(const Error& error) {
  panic("called `Result::unwrap()` on an `Err` value: " + error.debug());
}

PyResult<Operand> operand_to_typed(Operand operand, ScalarKind kind) {
  if (auto* scalar = std::get_if<ScalarArg>(&operand)) {
    VOQ_TRY(ScalarArg converted, scalar_to_kind(std::move(*scalar), kind));
    return converted;
  }
  const Dtype& target = canonical_dtype(kind);
  // Only an Array operand takes this shortcut; a handle goes on to cast_dispatch whatever its
  // dtype.
  if (const auto* array = std::get_if<ArrayArg>(&operand)) {
    if (array_value(array->object.get()).array.meta().dtype == target) return operand;
  }
  VOQ_TRY(ArrayRef handle, operand_to_storage(std::move(operand)));
  VOQ_TRY(ArrayRef typed, cast_dispatch(std::move(handle), target));
  return HandleArg{std::move(typed)};
}

}  // namespace voq::py
