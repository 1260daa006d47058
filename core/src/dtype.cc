/*
 * Builds, compares, reshapes and prints element types. Scalars take their size and alignment from
 * the scalar kind table; records come from make_struct_dtype, which accepts a field list only if
 * its offsets form an aligned or a packed layout. Sub-array shapes pass through one shared check
 * on both routes, and itemsize covers the whole sub-array, so one element's size is itemsize
 * divided by the shape product. Sizes are worked out in wider integers and narrowed to 16 bits
 * after the range check.
 */
#include "dtype.h"

#include <algorithm>
#include <array>
#include <utility>

namespace voq {
namespace {

// The kind indexes a table, so an integer cast to a ScalarKind outside the enumerators is stopped
// here before the lookup. The four accessors below go through this function.
const ScalarKindInfo& info(ScalarKind kind) {
  VOQ_ASSERT(static_cast<size_t>(kind) < SCALAR_KIND_COUNT, "invalid ScalarKind");
  return scalar_kind_info(kind);
}

}  // namespace

std::string_view scalar_kind_name(ScalarKind kind) {
  return info(kind).debug_name;
}
std::string_view scalar_kind_display_name(ScalarKind kind) {
  return info(kind).display_name;
}
uint16_t scalar_kind_itemsize(ScalarKind kind) {
  return info(kind).itemsize;
}
uint16_t scalar_kind_alignment(ScalarKind kind) {
  return info(kind).alignment;
}

// The members not set here keep their defaults: no fields and an empty shape, which is what makes
// the result canonical.
Dtype::Dtype(ScalarKind kind)
    : is_scalar_(true),
      kind_(kind),
      itemsize_(scalar_kind_itemsize(kind)),
      alignment_(scalar_kind_alignment(kind)) {}

ScalarKind Dtype::scalar() const {
  VOQ_ASSERT(is_scalar_, "scalar() on a struct dtype");
  return kind_;
}

std::span<const DtypeField> Dtype::fields() const {
  return fields_;
}

// A shape of [1] leaves the itemsize as it was but still makes the dtype non-canonical, hence the
// test on the shape itself.
bool Dtype::is_canonical_scalar() const {
  return is_scalar_ && shape_.empty() && itemsize_ == scalar_kind_itemsize(kind_) &&
         alignment_ == scalar_kind_alignment(kind_);
}

// aligned_ is not compared because it follows from the fields, the element size and the alignment,
// which are equal by then. The cheap members go first, since comparing fields recurses into nested
// dtypes.
bool operator==(const Dtype& a, const Dtype& b) {
  if (a.itemsize_ != b.itemsize_ || a.alignment_ != b.alignment_ || !(a.shape_ == b.shape_) ||
      a.is_scalar_ != b.is_scalar_) {
    return false;
  }
  if (a.is_scalar_) return a.kind_ == b.kind_;
  return a.fields_ == b.fields_;
}

// Built once on first use and shared from then on. The entries must stand in the numeric order of
// the ScalarKind enumerators, because the kind's value is the index.
const Dtype& canonical_dtype(ScalarKind kind) {
  static const std::array<Dtype, SCALAR_KIND_COUNT> table = [] {
    return std::array<Dtype, SCALAR_KIND_COUNT>{
        Dtype(ScalarKind::I8),         Dtype(ScalarKind::I16), Dtype(ScalarKind::I32),
        Dtype(ScalarKind::I64),        Dtype(ScalarKind::U8),  Dtype(ScalarKind::U16),
        Dtype(ScalarKind::U32),        Dtype(ScalarKind::U64), Dtype(ScalarKind::F16),
        Dtype(ScalarKind::F32),        Dtype(ScalarKind::F64), Dtype(ScalarKind::ComplexF32),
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

namespace {

// Product of the extents in 64 bits (4 extents of 16 bits cannot overflow).
uint64_t shape_size(std::span<const uint16_t> extents) {
  // Starting from 1 makes a dtype without a sub-array count as one element.
  uint64_t size = 1;
  for (uint16_t extent : extents) size *= extent;
  return size;
}

// The checks shared by `dtype_set_shape` and `make_struct_dtype`: at most 4
// extents whose left-to-right product stays within 16 bits and is not zero.
Result<uint16_t> checked_shape_size(std::span<const uint16_t> extents) {
  if (extents.size() > DTYPE_SHAPE_MAX) {
    return fail(ErrorKind::InvalidArgument,
                "Dtype shape length exceeds the maximum supported dim number {}", DTYPE_SHAPE_MAX);
  }
  // 32 bits are enough: size is at most 65535 before each step, and 65535 * 65535 is still below
  // 2^32.
  uint32_t size = 1;
  for (uint16_t extent : extents) {
    size *= extent;
    // Tested after each factor, so the order of extents decides the message: {300, 300, 0} reaches
    // 90000 and reports overflow before the zero is seen.
    if (size > UINT16_MAX) return fail(ErrorKind::InvalidArgument, "Dtype shape overflow");
  }
  if (size == 0) return fail(ErrorKind::InvalidArgument, "Dtype shape has zero elements");
  return static_cast<uint16_t>(size);
}

// `offset` rounded up to a multiple of the power of two `alignment`; the
// offsets stay far below 2^32, so the sum cannot wrap.
uint32_t align_up(uint32_t offset, uint32_t alignment) {
  // For offset 5 and alignment 4, 5 + 3 = 8 and clearing the low two bits leaves 8; an offset of 8
  // gives 11 and comes back as 8.
  return (offset + alignment - 1) & ~(alignment - 1);
}

// Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
bool is_power_of_two(uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

// Nothing is written to the dtype until the last check has passed, which is how a failure leaves
// it unchanged. Alignment and fields stay as they are, because the element itself does not change.
Status dtype_set_shape(Dtype& dtype, std::span<const uint16_t> extents) {
  VOQ_TRY(const uint16_t new_size, checked_shape_size(extents));
  const uint64_t current_size = shape_size(dtype.shape_);
  if (current_size == 0) {
    return fail(ErrorKind::InvalidArgument,
                "Cannot set the shape of a dtype whose current shape has zero elements: {}",
                dtype.shape_.span());
  }
  VOQ_ASSERT(dtype.itemsize_ % current_size == 0,
             "assertion failed: self.itemsize().is_multiple_of(current_shape_size)");
  // Dividing first recovers the element size: F32 with shape {2, 3} has itemsize 24, so a new
  // shape {4} gives 24 / 6 * 4 = 16. The 64-bit product cannot wrap before the range test.
  const uint64_t itemsize = dtype.itemsize_ / current_size * new_size;
  if (itemsize > UINT16_MAX) return fail(ErrorKind::InvalidArgument, "Dtype shape overflow");
  dtype.itemsize_ = static_cast<uint16_t>(itemsize);
  dtype.shape_ = DtypeShape::from(extents);
  return {};
}

Result<Dtype> make_struct_dtype(std::vector<DtypeField> fields, std::span<const uint16_t> extents,
                                uint16_t itemsize, uint16_t alignment) {
  // This also rules out a zero product, so the remainder and the division below are defined.
  VOQ_TRY(const uint16_t size, checked_shape_size(extents));
  if (itemsize % size != 0) {
    return fail(ErrorKind::InvalidArgument,
                "Dtype itemsize is not a multiple of the shape product");
  }
  // The layout rules describe one record, not the sub-array: itemsize 24 with shape {3} is tested
  // as a record of 8 bytes.
  const auto element_size = static_cast<uint16_t>(itemsize / size);
  bool aligned;
  if (fields_are_aligned(fields, element_size, alignment)) {
    aligned = true;
  } else if (fields_are_packed(fields, element_size, alignment)) {
    aligned = false;
  } else {
    return fail(ErrorKind::InvalidArgument,
                "field offsets are not in a valid packed or aligned layout");
  }
  // Asks the vector to drop spare capacity before it becomes part of the dtype.
  fields.shrink_to_fit();
  Dtype dtype;
  dtype.is_scalar_ = false;
  dtype.aligned_ = aligned;
  dtype.fields_ = std::move(fields);
  dtype.shape_ = DtypeShape::from(extents);
  dtype.itemsize_ = itemsize;
  dtype.alignment_ = alignment;
  return dtype;
}

// The C struct rule: each field at the next multiple of its own alignment,
// the record aligned to its largest field alignment and padded to it. A
// running offset past 65535 cannot describe a valid record and fails.
bool fields_are_aligned(std::span<const DtypeField> fields, uint16_t element_size,
                        uint16_t alignment) {
  // Starting at 1 means a record without fields must have alignment 1.
  uint32_t largest = 1;
  for (const DtypeField& field : fields) {
    largest = std::max<uint32_t>(largest, field.dtype.alignment());
  }
  if (alignment != largest) return false;
  uint32_t offset = 0;
  for (const DtypeField& field : fields) {
    const uint32_t field_alignment = field.dtype.alignment();
    // align_up works by masking and gives a correct multiple only for a power of two.
    if (!is_power_of_two(field_alignment)) return false;
    offset = align_up(offset, field_alignment);
    if (field.offset != offset) return false;
    offset += field.dtype.itemsize();
    if (offset > UINT16_MAX) return false;
  }
  // Trailing padding counts: an I32 at 0 and a U8 at 4 end at byte 5, which rounds up to an
  // element size of 8.
  return align_up(offset, alignment) == element_size;
}

// Fields back to back from offset 0, record alignment 1.
bool fields_are_packed(std::span<const DtypeField> fields, uint16_t element_size,
                       uint16_t alignment) {
  if (alignment != 1) return false;
  uint32_t offset = 0;
  for (const DtypeField& field : fields) {
    if (field.offset != offset) return false;
    offset += field.dtype.itemsize();
    if (offset > UINT16_MAX) return false;
  }
  // No padding is allowed at the end either, so the same two fields need an element size of
  // exactly 5.
  return offset == element_size;
}

std::vector<DtypeField> clone_dtype_fields(std::span<const DtypeField> fields) {
  return std::vector<DtypeField>(fields.begin(), fields.end());
}

void dtype_debug(std::string& out, const Dtype& dtype) {
  out += "Dtype { ";
  if (dtype.is_scalar()) {
    out += "scalar: ";
    out += scalar_kind_name(dtype.scalar());
  } else {
    out += "fields: [";
    bool first = true;
    for (const DtypeField& field : dtype.fields()) {
      if (!first) out += ", ";
      first = false;
      out += '(';
      append_debug_quoted(out, field.name);
      out += ", ";
      text_detail::append_unsigned(out, field.offset);
      out += ", ";
      // Nested types use the debug form too, so a plain scalar field is spelled out in full here
      // and not as its short name.
      dtype_debug(out, field.dtype);
      out += ')';
    }
    out += ']';
  }
  out += ", shape: ";
  append_display(out, dtype.shape().span());
  out += ", itemsize: ";
  text_detail::append_unsigned(out, dtype.itemsize());
  out += ", alignment: ";
  text_detail::append_unsigned(out, dtype.alignment());
  out += " }";
}

}  // namespace voq
