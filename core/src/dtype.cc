#include "dtype.h"

#include <array>

namespace voq {
namespace {

struct ScalarInfo {
  std::string_view name;
  std::string_view display;
  uint16_t itemsize;
  uint16_t alignment;
};

constexpr std::array<ScalarInfo, SCALAR_KIND_COUNT> kScalarInfo = {{
    {"I8", "i8", 1, 1},
    {"I16", "i16", 2, 2},
    {"I32", "i32", 4, 4},
    {"I64", "i64", 8, 8},
    {"U8", "u8", 1, 1},
    {"U16", "u16", 2, 2},
    {"U32", "u32", 4, 4},
    {"U64", "u64", 8, 8},
    {"F16", "f16", 2, 2},
    {"F32", "f32", 4, 4},
    {"F64", "f64", 8, 8},
    {"ComplexF32", "Complex<f32>", 8, 4},
    {"ComplexF64", "Complex<f64>", 16, 8},
    {"Bool", "bool", 1, 1},
}};

const ScalarInfo& info(ScalarKind kind) {
  auto index = static_cast<size_t>(kind);
  VOQ_ASSERT(index < SCALAR_KIND_COUNT, "invalid ScalarKind");
  return kScalarInfo[index];
}

}  // namespace

std::string_view scalar_kind_name(ScalarKind kind) { return info(kind).name; }
std::string_view scalar_kind_display_name(ScalarKind kind) { return info(kind).display; }
uint16_t scalar_kind_itemsize(ScalarKind kind) { return info(kind).itemsize; }
uint16_t scalar_kind_alignment(ScalarKind kind) { return info(kind).alignment; }

Dtype::Dtype(ScalarKind kind)
    : is_scalar_(true),
      kind_(kind),
      itemsize_(scalar_kind_itemsize(kind)),
      alignment_(scalar_kind_alignment(kind)) {}

ScalarKind Dtype::scalar() const {
  VOQ_ASSERT(is_scalar_, "scalar() on a struct dtype");
  return kind_;
}

std::span<const DtypeField> Dtype::fields() const { return fields_; }

bool Dtype::is_canonical_scalar() const {
  return is_scalar_ && shape_.empty() && itemsize_ == scalar_kind_itemsize(kind_) &&
         alignment_ == scalar_kind_alignment(kind_);
}

bool operator==(const Dtype& a, const Dtype& b) {
  if (a.itemsize_ != b.itemsize_ || a.alignment_ != b.alignment_ || !(a.shape_ == b.shape_) ||
      a.is_scalar_ != b.is_scalar_) {
    return false;
  }
  if (a.is_scalar_) return a.kind_ == b.kind_;
  return a.fields_ == b.fields_;
}

const Dtype& canonical_dtype(ScalarKind kind) {
  static const std::array<Dtype, SCALAR_KIND_COUNT> table = [] {
    return std::array<Dtype, SCALAR_KIND_COUNT>{
        Dtype(ScalarKind::I8),   Dtype(ScalarKind::I16),        Dtype(ScalarKind::I32),
        Dtype(ScalarKind::I64),  Dtype(ScalarKind::U8),         Dtype(ScalarKind::U16),
        Dtype(ScalarKind::U32),  Dtype(ScalarKind::U64),        Dtype(ScalarKind::F16),
        Dtype(ScalarKind::F32),  Dtype(ScalarKind::F64),        Dtype(ScalarKind::ComplexF32),
        Dtype(ScalarKind::ComplexF64), Dtype(ScalarKind::Bool)};
  }();
  return table[static_cast<size_t>(kind)];
}

void dtype_display(std::string& out, const Dtype& dtype) {
  if (dtype.is_canonical_scalar()) {
    out += scalar_kind_display_name(dtype.scalar());
  } else {
    dtype_debug(out, dtype);
  }
}

std::string dtype_to_string(const Dtype& dtype) {
  std::string out;
  dtype_display(out, dtype);
  return out;
}

// TODO(dtype): dtype_set_shape, dtype_new_struct, layout tests, debug form.
Status dtype_set_shape(Dtype&, std::span<const uint16_t>) { panic("unimplemented"); }
Result<Dtype> dtype_new_struct(std::vector<DtypeField>, std::span<const uint16_t>, uint16_t,
                               uint16_t) {
  panic("unimplemented");
}
bool fields_are_aligned(std::span<const DtypeField>, uint16_t, uint16_t) { panic("unimplemented"); }
bool fields_are_packed(std::span<const DtypeField>, uint16_t, uint16_t) { panic("unimplemented"); }
std::vector<DtypeField> clone_dtype_fields(std::span<const DtypeField> fields) {
  return {fields.begin(), fields.end()};
}
void dtype_debug(std::string& out, const Dtype&) { out += "Dtype { .. }"; }
void append_debug_quoted(std::string& out, std::string_view utf8) {
  out += '"';
  out += utf8;
  out += '"';
}

}  // namespace voq
