// The 14 scalar kinds in one table: code, names, C++ element type, item size,
// alignment, number class and width. Everything typed (dtypes, the `Scalar`
// storage, operand classification, kernels, casts, reductions) takes its facts
// from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

#include "panic.h"
#include "util/f16.h"

namespace voq {

enum class ScalarKind : uint8_t {
  I8 = 0,
  I16 = 1,
  I32 = 2,
  I64 = 3,
  U8 = 4,
  U16 = 5,
  U32 = 6,
  U64 = 7,
  F16 = 8,
  F32 = 9,
  F64 = 10,
  ComplexF32 = 11,
  ComplexF64 = 12,
  Bool = 13,
};
inline constexpr size_t SCALAR_KIND_COUNT = 14;

// How operands are classed for promotion and for naming in messages.
enum class NumberClass : uint8_t { Bool = 0, Unsigned = 1, Signed = 2, Float = 3, Complex = 4 };

// Width codes: 0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit (for complex, of one
// component); WIDTH_UNKNOWN for a value without a fixed width (a Python int).
inline constexpr uint8_t WIDTH_UNKNOWN = 0xFF;

// A complex number as its (real, imaginary) pair, laid out as NumPy's. No
// operators: the kernels write the formulas they specify (std::complex adds
// special-value recovery and scaling that change bits).
template <class T>
struct Complex {
  T re;
  T im;
  friend constexpr bool operator==(const Complex& a, const Complex& b) = default;
};
using c64 = Complex<float>;
using c128 = Complex<double>;

static_assert(sizeof(c64) == 8 && alignof(c64) == 4);
static_assert(sizeof(c128) == 16 && alignof(c128) == 8);

// The table: X(kind, short name, C++ type, number class, width code). The
// short name is the one kernels and named constructors carry ("f32", "c64").
// bool is one byte holding 0 or 1 when written; any nonzero byte reads as true.
#define VOQ_SCALAR_TYPES(X)                    \
  X(I8, i8, int8_t, Signed, 0)                 \
  X(I16, i16, int16_t, Signed, 1)              \
  X(I32, i32, int32_t, Signed, 2)              \
  X(I64, i64, int64_t, Signed, 3)              \
  X(U8, u8, uint8_t, Unsigned, 0)              \
  X(U16, u16, uint16_t, Unsigned, 1)           \
  X(U32, u32, uint32_t, Unsigned, 2)           \
  X(U64, u64, uint64_t, Unsigned, 3)           \
  X(F16, f16, ::voq::f16, Float, 1)            \
  X(F32, f32, float, Float, 2)                 \
  X(F64, f64, double, Float, 3)                \
  X(ComplexF32, c64, ::voq::c64, Complex, 2)   \
  X(ComplexF64, c128, ::voq::c128, Complex, 3) \
  X(Bool, bool, bool, Bool, 0)

struct ScalarKindInfo {
  ScalarKind kind;
  std::string_view debug_name;    // "F32", "ComplexF64": debug forms, headers
  std::string_view display_name;  // "f32", "Complex<f64>": the short form
  uint16_t itemsize;
  uint16_t alignment;
  NumberClass number_class;
  uint8_t width_code;
};

inline constexpr std::array<ScalarKindInfo, SCALAR_KIND_COUNT> SCALAR_KIND_INFO = {{
    {ScalarKind::I8, "I8", "i8", 1, 1, NumberClass::Signed, 0},
    {ScalarKind::I16, "I16", "i16", 2, 2, NumberClass::Signed, 1},
    {ScalarKind::I32, "I32", "i32", 4, 4, NumberClass::Signed, 2},
    {ScalarKind::I64, "I64", "i64", 8, 8, NumberClass::Signed, 3},
    {ScalarKind::U8, "U8", "u8", 1, 1, NumberClass::Unsigned, 0},
    {ScalarKind::U16, "U16", "u16", 2, 2, NumberClass::Unsigned, 1},
    {ScalarKind::U32, "U32", "u32", 4, 4, NumberClass::Unsigned, 2},
    {ScalarKind::U64, "U64", "u64", 8, 8, NumberClass::Unsigned, 3},
    {ScalarKind::F16, "F16", "f16", 2, 2, NumberClass::Float, 1},
    {ScalarKind::F32, "F32", "f32", 4, 4, NumberClass::Float, 2},
    {ScalarKind::F64, "F64", "f64", 8, 8, NumberClass::Float, 3},
    {ScalarKind::ComplexF32, "ComplexF32", "Complex<f32>", 8, 4, NumberClass::Complex, 2},
    {ScalarKind::ComplexF64, "ComplexF64", "Complex<f64>", 16, 8, NumberClass::Complex, 3},
    {ScalarKind::Bool, "Bool", "bool", 1, 1, NumberClass::Bool, 0},
}};

// The row of a kind; an out-of-range code is the caller's invariant to keep.
constexpr const ScalarKindInfo& scalar_kind_info(ScalarKind kind) {
  return SCALAR_KIND_INFO[static_cast<size_t>(kind)];
}

// "bool", "uint", "int", "float", "Complex": how a value of the class is
// named when it has no fixed width (a Python number).
constexpr std::string_view number_class_name(NumberClass cls) {
  constexpr std::string_view NAMES[] = {"bool", "uint", "int", "float", "Complex"};
  const auto row = static_cast<size_t>(cls);
  if (row >= std::size(NAMES)) panic("invalid number class");
  return NAMES[row];
}

// The kind of a number class and width code; a value without a fixed width
// (WIDTH_UNKNOWN) is held in the widest kind of its class. None where the
// table has no such kind (a 16-bit complex, an 8-bit float).
constexpr std::optional<ScalarKind> scalar_kind_for(NumberClass cls, uint8_t width_code) {
  std::optional<ScalarKind> widest;
  for (const ScalarKindInfo& info : SCALAR_KIND_INFO) {
    if (info.number_class != cls) continue;
    if (info.width_code == width_code) return info.kind;
    if (!widest || info.width_code > SCALAR_KIND_INFO[static_cast<size_t>(*widest)].width_code) {
      widest = info.kind;
    }
  }
  if (width_code == WIDTH_UNKNOWN) return widest;
  return std::nullopt;
}
static_assert(scalar_kind_for(NumberClass::Signed, WIDTH_UNKNOWN) == ScalarKind::I64 &&
              scalar_kind_for(NumberClass::Bool, WIDTH_UNKNOWN) == ScalarKind::Bool &&
              scalar_kind_for(NumberClass::Float, 1) == ScalarKind::F16 &&
              !scalar_kind_for(NumberClass::Complex, 1).has_value());

// Compile-time mapping both ways between kinds and C++ element types.
template <ScalarKind K>
struct ScalarTypeOf;
template <class T>
struct ScalarKindOf;
#define VOQ_SCALAR_TYPE_TRAITS(KIND, NAME, TYPE, CLS, WIDTH) \
  template <>                                                \
  struct ScalarTypeOf<ScalarKind::KIND> {                    \
    using type = TYPE;                                       \
  };                                                         \
  template <>                                                \
  struct ScalarKindOf<TYPE> {                                \
    static constexpr ScalarKind value = ScalarKind::KIND;    \
  };
VOQ_SCALAR_TYPES(VOQ_SCALAR_TYPE_TRAITS)
#undef VOQ_SCALAR_TYPE_TRAITS

template <ScalarKind K>
using scalar_type_t = typename ScalarTypeOf<K>::type;
template <class T>
inline constexpr ScalarKind scalar_kind_of = ScalarKindOf<T>::value;

// The table agrees with the element types it names.
#define VOQ_SCALAR_TYPE_CHECK(KIND, NAME, TYPE, CLS, WIDTH)                            \
  static_assert(sizeof(TYPE) == scalar_kind_info(ScalarKind::KIND).itemsize &&         \
                alignof(TYPE) == scalar_kind_info(ScalarKind::KIND).alignment &&       \
                scalar_kind_info(ScalarKind::KIND).number_class == NumberClass::CLS && \
                scalar_kind_info(ScalarKind::KIND).width_code == (WIDTH) &&            \
                scalar_kind_info(ScalarKind::KIND).kind == ScalarKind::KIND);
VOQ_SCALAR_TYPES(VOQ_SCALAR_TYPE_CHECK)
#undef VOQ_SCALAR_TYPE_CHECK

// Calls `f(std::type_identity<T>{})` with the element type of `kind`; for
// choosing typed code once, when a node is built, never per element.
template <class F>
constexpr decltype(auto) visit_scalar_kind(ScalarKind kind, F&& f) {
  switch (kind) {
#define VOQ_SCALAR_TYPE_CASE(KIND, NAME, TYPE, CLS, WIDTH) \
  case ScalarKind::KIND:                                   \
    return f(std::type_identity<TYPE>{});
    VOQ_SCALAR_TYPES(VOQ_SCALAR_TYPE_CASE)
#undef VOQ_SCALAR_TYPE_CASE
  }
  panic("invalid ScalarKind");
}

}  // namespace voq
