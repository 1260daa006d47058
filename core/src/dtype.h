// Element types: 14 scalar kinds and structured records, either with an
// optional inner sub-array shape.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "scalar_type.h"
#include "util/inline_vec.h"

namespace voq {

// "F32", "ComplexF64": what debug forms and header messages print.
std::string_view scalar_kind_name(ScalarKind kind);
// "f32", "Complex<f64>": the short display form.
std::string_view scalar_kind_display_name(ScalarKind kind);
uint16_t scalar_kind_itemsize(ScalarKind kind);
uint16_t scalar_kind_alignment(ScalarKind kind);

struct DtypeField;

inline constexpr size_t DTYPE_SHAPE_MAX = 4;
using DtypeShape = InlineVec<uint16_t, DTYPE_SHAPE_MAX>;

class Dtype {
 public:
  // The canonical scalar dtype of a kind (no sub-array).
  explicit Dtype(ScalarKind kind);

  bool is_scalar() const { return is_scalar_; }
  bool is_struct() const { return !is_scalar_; }
  // The scalar kind; calling it on a struct dtype is an internal error.
  ScalarKind scalar() const;
  // The fields of a struct dtype (empty for a scalar).
  std::span<const DtypeField> fields() const;
  // Whether a struct's fields follow the aligned (C struct) layout.
  bool aligned() const { return aligned_; }
  const DtypeShape& shape() const { return shape_; }
  uint16_t itemsize() const { return itemsize_; }
  uint16_t alignment() const { return alignment_; }
  // Scalar, no sub-array, canonical itemsize and alignment.
  bool is_canonical_scalar() const;

  friend bool operator==(const Dtype& a, const Dtype& b);

 private:
  friend Status dtype_set_shape(Dtype& dtype, std::span<const uint16_t> extents);
  friend Result<Dtype> make_struct_dtype(std::vector<DtypeField> fields,
                                         std::span<const uint16_t> extents, uint16_t itemsize,
                                         uint16_t alignment);
  Dtype() = default;

  bool is_scalar_ = true;
  ScalarKind kind_ = ScalarKind::I8;
  bool aligned_ = false;
  std::vector<DtypeField> fields_;  // copying a Dtype copies the whole tree
  DtypeShape shape_;
  uint16_t itemsize_ = 1;
  uint16_t alignment_ = 1;
};

struct DtypeField {
  std::string name;  // UTF-8
  uint16_t offset = 0;
  Dtype dtype{ScalarKind::U8};
  // Same offset, same name bytes, equal dtype (the cheap member first).
  friend bool operator==(const DtypeField& a, const DtypeField& b) {
    return a.offset == b.offset && a.name == b.name && a.dtype == b.dtype;
  }
};

// The process-wide canonical scalar dtypes; typed code refers to these.
const Dtype& canonical_dtype(ScalarKind kind);

// Replaces the sub-array shape in place and rescales itemsize; on failure the
// dtype is unchanged.
Status dtype_set_shape(Dtype& dtype, std::span<const uint16_t> extents);
// Builds a struct dtype from fields (taken over), a sub-array shape, the
// total itemsize and the alignment; the layout must be aligned or packed.
Result<Dtype> make_struct_dtype(std::vector<DtypeField> fields, std::span<const uint16_t> extents,
                                uint16_t itemsize, uint16_t alignment);
// The two layout tests for one record of `element_size` bytes (the itemsize
// over the sub-array size). Aligned: `alignment` is the largest field
// alignment (1 without fields), every field sits at the next multiple of its
// own alignment, and the end rounded up to `alignment` is `element_size`.
// Packed: `alignment` is 1 and the fields lie back to back from offset 0 up
// to `element_size`. A layout passing both counts as aligned, so callers try
// the aligned test first.
bool fields_are_aligned(std::span<const DtypeField> fields, uint16_t element_size,
                        uint16_t alignment);
bool fields_are_packed(std::span<const DtypeField> fields, uint16_t element_size,
                       uint16_t alignment);
// Deep copy of a field list: names and nested dtypes are duplicated.
std::vector<DtypeField> clone_dtype_fields(std::span<const DtypeField> fields);

// Short form ("f32"), or the debug form for anything non-canonical.
void dtype_display(std::string& out, const Dtype& dtype);
inline void display_to(std::string& out, const Dtype& dtype) {
  dtype_display(out, dtype);
}
// `Dtype { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }`.
void dtype_debug(std::string& out, const Dtype& dtype);
std::string dtype_to_string(const Dtype& dtype);  // the short form as a string

}  // namespace voq
