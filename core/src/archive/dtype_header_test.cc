/*
 * Checks the conversion from header messages to dtypes by building messages by hand, valid and
 * invalid, and by sending in-memory dtypes through the header and back. The refusals are compared
 * by exact message and kind, which also fixes the order of the checks: where a message breaks two
 * rules, the expected text names the one checked first. Two small builders, one for scalars and
 * one for records, keep each message to a line.
 */
#include "archive/dtype_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voq {
namespace {

// `kind` is the header's code, one above the `ScalarKind` value, and `itemsize` covers the whole
// sub-array. Nothing is checked or derived here, so that a test can build contradictory messages.
// The default endianness of 1 is little-endian.
v1::Dtype scalar(int32_t kind, uint32_t itemsize, uint32_t alignment,
                 std::vector<uint32_t> shape = {}, int32_t endianness = 1) {
  v1::Dtype d;
  d.kind = v1::DtypeScalar{kind, endianness};
  d.shape = std::move(shape);
  d.itemsize = itemsize;
  d.alignment = alignment;
  return d;
}

// As with `scalar`, `itemsize` is for the whole shape: a record of 5 bytes with shape (3) would
// need 15.
v1::Dtype record(std::vector<v1::Field> fields, uint32_t itemsize, uint32_t alignment,
                 std::vector<uint32_t> shape = {}) {
  v1::Dtype d;
  d.kind = v1::DtypeStruct{std::move(fields)};
  d.shape = std::move(shape);
  d.itemsize = itemsize;
  d.alignment = alignment;
  return d;
}

const v1::Dtype kU8 = scalar(5, 1, 1);
const v1::Dtype kI32 = scalar(3, 4, 4);

TEST(DtypeFromHeader, RefusesInvalidMessagesInCheckOrder) {
  struct Case {
    v1::Dtype header;
    ErrorKind kind;
    std::string message;
  };
  // The alignment has to be a power of two, or the message would be refused before the kind is
  // looked at.
  v1::Dtype no_kind;
  no_kind.itemsize = 4;
  no_kind.alignment = 4;
  // Scalars and structs share this text but put a different prefix before it, since their shapes
  // are refused on different paths.
  const std::string four_dims = "Dtype shape length exceeds the maximum supported dim number 4";
  // Several rows differ in one value to reach different checks. Five extents of 1 pass the general
  // limit of 8 and fail when the shape is set; nine fail at the limit, with another error kind.
  // Shape (4, 0) with itemsize 4 fails against the expected 4 * 0 = 0, but with itemsize 0 it gets
  // as far as the zero-element error. The field at offset 70000 also lacks a dtype, and the offset
  // is reported. In the last row, 25 is not a multiple of 3.
  const Case cases[] = {
      {scalar(0, 4, 4), ErrorKind::InvalidArchive, "unknown dtype scalar kind (unspecified)"},
      {scalar(15, 4, 4), ErrorKind::InvalidArchive, "unknown dtype scalar kind (unspecified)"},
      {scalar(-3, 4, 4), ErrorKind::InvalidArchive, "unknown dtype scalar kind (unspecified)"},
      {scalar(10, 4, 4, {}, 0), ErrorKind::InvalidArchive,
       "unknown dtype endianness (not little or big)"},
      {scalar(10, 4, 4, {}, 3), ErrorKind::InvalidArchive,
       "unknown dtype endianness (not little or big)"},
      {scalar(10, 4, 4, {}, 2), ErrorKind::InvalidArchive, "big-endian dtypes are not supported"},
      {scalar(10, 4, 0), ErrorKind::InvalidArchive, "invalid dtype alignment: 0"},
      {scalar(10, 4, 3), ErrorKind::InvalidArchive, "invalid dtype alignment: 3"},
      {scalar(10, 4, 65536), ErrorKind::InvalidArchive, "invalid dtype alignment: 65536"},
      {scalar(10, 4, 32768), ErrorKind::InvalidArchive,
       "dtype alignment 32768 does not match expected alignment 4 for scalar kind F32"},
      {scalar(10, 4, 8), ErrorKind::InvalidArchive,
       "dtype alignment 8 does not match expected alignment 4 for scalar kind F32"},
      {scalar(10, 65536, 4), ErrorKind::InvalidArchive,
       "dtype itemsize exceeds maximum supported itemsize: 65536"},
      {record({}, 65536, 1), ErrorKind::InvalidArchive,
       "dtype itemsize exceeds maximum supported itemsize: 65536"},
      {scalar(10, 20, 4, {2, 3}), ErrorKind::InvalidArchive,
       "dtype itemsize 20 does not match expected itemsize 24 for scalar kind F32 with shape "
       "size 6"},
      {scalar(10, 4, 4, {1, 1, 1, 1, 1}), ErrorKind::InvalidArchive,
       "invalid dtype shape: " + four_dims},
      {scalar(10, 4, 4, {1, 1, 1, 1, 1, 1, 1, 1, 1}), ErrorKind::TooManyDimensions,
       "Too many dimensions: 9 (max=8)"},
      {scalar(10, 4, 4, {70000}), ErrorKind::InvalidArchive,
       "dtype shape has too many elements (size overflow)"},
      {scalar(10, 4, 4, {300, 300}), ErrorKind::InvalidArchive,
       "dtype shape has too many elements (size overflow)"},
      {scalar(10, 0, 4, {4, 0}), ErrorKind::InvalidArchive,
       "invalid dtype shape: Dtype shape has zero elements"},
      {scalar(10, 4, 4, {4, 0}), ErrorKind::InvalidArchive,
       "dtype itemsize 4 does not match expected itemsize 0 for scalar kind F32 with shape size "
       "0"},
      {no_kind, ErrorKind::InvalidArchive, "dtype kind is missing (not a scalar or struct)"},
      {record({{"a", 0, kU8}, {"b", 70000, std::nullopt}}, 5, 1), ErrorKind::InvalidArchive,
       "dtype struct field offset exceeds maximum supported offset"},
      {record({{"a", 0, kU8}, {"b", 1, std::nullopt}}, 5, 1), ErrorKind::InvalidArchive,
       "dtype struct field is missing dtype"},
      {record({{"a", 0, scalar(5, 1, 3)}}, 1, 1), ErrorKind::InvalidArchive,
       "invalid dtype alignment: 3"},
      {record({{"a", 0, scalar(5, 1, 1, std::vector<uint32_t>(9, 1))}}, 1, 1),
       ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
      {record({{"a", 0, kI32}, {"b", 4, kU8}}, 5, 4), ErrorKind::InvalidArchive,
       "invalid dtype: field offsets are not in a valid packed or aligned layout"},
      {record({{"a", 0, kU8}}, 1, 1, {1, 1, 1, 1, 1}), ErrorKind::InvalidArchive,
       "invalid dtype: " + four_dims},
      {record({{"a", 0, kI32}, {"b", 4, kU8}}, 25, 4, {3}), ErrorKind::InvalidArchive,
       "invalid dtype: Dtype itemsize is not a multiple of the shape product"},
  };
  for (const Case& c : cases) {
    auto result = dtype_from_header(c.header);
    // Ends the test at a header that is wrongly accepted, because `error()` may only be called on
    // a failed result. The message identifies the row.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().kind(), c.kind) << c.message;
  }
}

TEST(DtypeFromHeader, AcceptsValidMessages) {
  auto f32 = dtype_from_header(scalar(10, 4, 4));
  ASSERT_TRUE(f32.has_value());
  EXPECT_EQ(*f32, canonical_dtype(ScalarKind::F32));
  EXPECT_EQ(dtype_to_header(*f32), scalar(10, 4, 4));

  // 2 * 3 elements of 4 bytes give the itemsize of 24.
  auto sub_array = dtype_from_header(scalar(10, 24, 4, {2, 3}));
  ASSERT_TRUE(sub_array.has_value());
  EXPECT_EQ(sub_array->shape(), (DtypeShape{2, 3}));

  // The same two fields in both layouts. Packed, they take 4 + 1 = 5 bytes with alignment 1;
  // aligned, the size is rounded up to 8, a multiple of 4. The message has no field for the
  // layout, so `aligned()` shows what was worked out from offsets, size and alignment.
  auto packed = dtype_from_header(record({{"a", 0, kI32}, {"b", 4, kU8}}, 5, 1));
  ASSERT_TRUE(packed.has_value());
  EXPECT_FALSE(packed->aligned());
  auto aligned = dtype_from_header(record({{"a", 0, kI32}, {"b", 4, kU8}}, 8, 4));
  ASSERT_TRUE(aligned.has_value());
  EXPECT_TRUE(aligned->aligned());
}

TEST(DtypeFromHeader, RoundTripsEveryKindOfDtype) {
  std::vector<Dtype> dtypes;
  // Goes by the count, so a kind added to the enum is covered without a change here.
  for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
    dtypes.push_back(canonical_dtype(static_cast<ScalarKind>(k)));
  }
  Dtype sub = canonical_dtype(ScalarKind::ComplexF64);
  // Four extents are the most a shape may have. 2 * 1 * 3 * 2 = 12 elements of 16 bytes make 192.
  ASSERT_TRUE(dtype_set_shape(sub, std::vector<uint16_t>{2, 1, 3, 2}).has_value());
  dtypes.push_back(sub);
  // Packed on purpose: `y` takes 2 bytes but sits at offset 1, so the size is 3 and the alignment
  // 1.
  auto inner = make_struct_dtype(
      {{"x", 0, canonical_dtype(ScalarKind::U8)}, {"y", 1, canonical_dtype(ScalarKind::I16)}}, {},
      3, 1);
  ASSERT_TRUE(inner.has_value());
  // Nests a record and a sub-array in a record that has a shape itself. `inner` takes bytes 0 to
  // 2, `sub` starts at 8 and ends at 8 + 192 = 200, and the shape (2) doubles that to 400. The
  // first name is not ASCII, so its bytes have to come back unchanged.
  auto outer = make_struct_dtype({{"\xC3\xA9", 0, *inner}, {"", 8, sub}}, std::vector<uint16_t>{2},
                                 2 * 200, 8);
  ASSERT_TRUE(outer.has_value()) << outer.error().message();
  dtypes.push_back(*outer);
  // A record without fields has itemsize 0, yet its alignment must be 1, as 0 is not a power of
  // two.
  auto empty = make_struct_dtype({}, {}, 0, 1);
  ASSERT_TRUE(empty.has_value());
  dtypes.push_back(*empty);

  for (const Dtype& dtype : dtypes) {
    auto back = dtype_from_header(dtype_to_header(dtype));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, dtype) << dtype_to_string(dtype);
    // The flag is not part of the message, so the reader has to arrive at the same value from the
    // layout alone.
    EXPECT_EQ(back->aligned(), dtype.aligned());
  }
}

}  // namespace
}  // namespace voq
