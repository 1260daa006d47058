/*
 * Converts dtypes to and from their header messages, with the checks on the way in. Writing is a
 * plain copy into wider fields. Reading first checks what scalars and structs share (alignment,
 * itemsize, shape), then branches on the kind. In both directions a struct's fields lead back to
 * the dtype conversion, so nested records are handled by recursion, and on reading an inner dtype
 * passes the same checks as an outer one.
 */
#include "archive/dtype_header.h"

#include <algorithm>
#include <string_view>

#include "dimension.h"
#include "util/text.h"

namespace voq {

namespace {

// ScalarKind codes are stored shifted by one so that 0 means unspecified.
int32_t header_scalar_kind(ScalarKind kind) {
  return static_cast<int32_t>(kind) + 1;
}

std::vector<uint32_t> widen_shape(const DtypeShape& shape) {
  return std::vector<uint32_t>(shape.begin(), shape.end());
}

// A power of two has one bit set, so clearing the lowest set bit leaves 0: 8 & 7 is 0, while 6 & 5
// is 4. Zero needs its own test, as 0 & (0 - 1) is 0 too.
bool is_power_of_two(uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The returned `std::unexpected` converts to a `Result` of any value type, so the functions here
// can return it directly.
std::unexpected<Error> invalid_archive(std::string message) {
  return make_error(ErrorKind::InvalidArchive, std::move(message));
}

Result<DtypeField> struct_field_from_header(const v1::Field& field) {
  // Checked before the cast below, which would otherwise turn 70000 into 4464.
  if (field.offset > UINT16_MAX) {
    return invalid_archive("dtype struct field offset exceeds maximum supported offset");
  }
  if (!field.dtype) return invalid_archive("dtype struct field is missing dtype");
  VOQ_TRY(Dtype dtype, dtype_from_header(*field.dtype));
  return DtypeField{field.name, static_cast<uint16_t>(field.offset), std::move(dtype)};
}

}  // namespace

std::vector<v1::Field> struct_fields_to_header(std::span<const DtypeField> fields) {
  std::vector<v1::Field> out;
  out.reserve(fields.size());
  for (const DtypeField& field : fields) {
    out.push_back(v1::Field{field.name, field.offset, dtype_to_header(field.dtype)});
  }
  return out;
}

v1::Dtype dtype_to_header(const Dtype& dtype) {
  v1::Dtype out;
  if (dtype.is_scalar()) {
    out.kind = v1::DtypeScalar{header_scalar_kind(dtype.scalar()), v1::ENDIANNESS_LITTLE};
  } else {
    out.kind = v1::DtypeStruct{struct_fields_to_header(dtype.fields())};
  }
  out.shape = widen_shape(dtype.shape());
  // The size of the whole item, sub-array included: F32 with shape (2, 3) is recorded as 24, not
  // 4.
  out.itemsize = dtype.itemsize();
  out.alignment = dtype.alignment();
  return out;
}

Result<uint16_t> next_dtype_shape_dim(uint32_t extent) {
  // An extent of 0 passes here; `dtype_from_header` leaves its refusal to the functions that build
  // the dtype.
  if (extent > UINT16_MAX) {
    return invalid_archive("dtype shape has too many elements (size overflow)");
  }
  return static_cast<uint16_t>(extent);
}

Result<std::vector<DtypeField>> collect_struct_fields_from_header(
    std::span<const v1::Field> fields) {
  std::vector<DtypeField> out;
  out.reserve(fields.size());
  for (const v1::Field& field : fields) {
    VOQ_TRY(DtypeField converted, struct_field_from_header(field));
    out.push_back(std::move(converted));
  }
  return out;
}

namespace {

// A record type names each field once (NumPy refuses anything else), so an
// archive that opens can also be read into NumPy.
Status check_field_names_unique(std::span<const DtypeField> fields) {
  // Views into the names held by `fields`, so sorting them copies no text and leaves the field
  // order alone.
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const DtypeField& field : fields) names.push_back(field.name);
  std::sort(names.begin(), names.end());
  // Sorting has put equal names side by side. With several repeated names, the message gives the
  // first in sorted order, not in field order.
  const auto repeated = std::adjacent_find(names.begin(), names.end());
  if (repeated == names.end()) return {};
  std::string message = "invalid dtype: duplicate field name ";
  append_debug_quoted(message, *repeated);
  return invalid_archive(std::move(message));
}

}  // namespace

Result<Dtype> dtype_from_header(const v1::Dtype& header) {
  // 32768 is the largest power of two that fits the 16-bit alignment of a `Dtype`.
  if (!is_power_of_two(header.alignment) || header.alignment > 32768) {
    return invalid_archive(format("invalid dtype alignment: {}", header.alignment));
  }
  if (header.itemsize > UINT16_MAX) {
    return invalid_archive(
        format("dtype itemsize exceeds maximum supported itemsize: {}", header.itemsize));
  }
  // Comes before the loop because `extents` has room for NDIM_MAX entries.
  if (header.shape.size() > NDIM_MAX) {
    return std::unexpected(too_many_dimensions_error(header.shape.size()));
  }
  InlineVec<uint16_t, NDIM_MAX> extents;
  uint32_t shape_size = 1;
  for (uint32_t extent : header.shape) {
    VOQ_TRY(const uint16_t dim, next_dtype_shape_dim(extent));
    // Cannot wrap: both factors are at most 65535, and 65535 * 65535 is below 2^32. Checking after
    // each step keeps that true for the next; 300 * 300 = 90000 is refused.
    shape_size *= dim;
    if (shape_size > UINT16_MAX) {
      return invalid_archive("dtype shape has too many elements (size overflow)");
    }
    extents.push_back(dim);
  }
  const auto itemsize = static_cast<uint16_t>(header.itemsize);
  const auto alignment = static_cast<uint16_t>(header.alignment);

  if (const auto* s = std::get_if<v1::DtypeStruct>(&header.kind)) {
    VOQ_TRY(std::vector<DtypeField> fields, collect_struct_fields_from_header(s->fields));
    // Runs while `fields` still holds the names, before they are moved into the struct.
    VOQ_TRY_STATUS(check_field_names_unique(fields));
    auto dtype = make_struct_dtype(std::move(fields), extents.span(), itemsize, alignment);
    if (!dtype) return invalid_archive(format("invalid dtype: {}", dtype.error().message()));
    return std::move(*dtype);
  }
  const auto* scalar = std::get_if<v1::DtypeScalar>(&header.kind);
  if (scalar == nullptr) return invalid_archive("dtype kind is missing (not a scalar or struct)");

  // Checked before 1 is taken off, so 0 and negative codes do not reach the cast.
  if (scalar->kind < 1 || scalar->kind > static_cast<int32_t>(SCALAR_KIND_COUNT)) {
    return invalid_archive("unknown dtype scalar kind (unspecified)");
  }
  const auto kind = static_cast<ScalarKind>(scalar->kind - 1);
  if (scalar->endianness == v1::ENDIANNESS_BIG) {
    return invalid_archive("big-endian dtypes are not supported");
  }
  if (scalar->endianness != v1::ENDIANNESS_LITTLE) {
    return invalid_archive("unknown dtype endianness (not little or big)");
  }
  if (header.alignment != scalar_kind_alignment(kind)) {
    return invalid_archive(
        format("dtype alignment {} does not match expected alignment {} for scalar kind {}",
               header.alignment, scalar_kind_alignment(kind), scalar_kind_name(kind)));
  }
  // Computed in 64 bits, so a product above 65535 stays as it is and fails the comparison. F32
  // with shape (2, 3) gives 4 * 6 = 24.
  const uint64_t expected_itemsize = uint64_t{scalar_kind_itemsize(kind)} * shape_size;
  if (header.itemsize != expected_itemsize) {
    return invalid_archive(format(
        "dtype itemsize {} does not match expected itemsize {} for scalar kind {} with shape "
        "size {}",
        header.itemsize, expected_itemsize, scalar_kind_name(kind), shape_size));
  }
  // Built from the kind and the shape; the header's itemsize and alignment need no copying, as
  // they were just found equal to the expected ones. Five to eight extents, or one of 0, get this
  // far and are refused by `dtype_set_shape`.
  Dtype dtype = canonical_dtype(kind);
  if (auto status = dtype_set_shape(dtype, extents.span()); !status) {
    return invalid_archive(format("invalid dtype shape: {}", status.error().message()));
  }
  return dtype;
}

}  // namespace voq
