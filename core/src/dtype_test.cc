/*
 * Checks how dtypes are reshaped, built from fields, compared and printed, mostly through tables
 * of cases. Small helpers build fields, shaped scalars and records, so that a case reads as its
 * layout and its expected outcome. In the tables for reshaping and building, a null message marks
 * a case that must succeed. The helpers use the functions under test themselves, so a fault in
 * building a record can show up in the equality and text tests as well.
 */
#include "dtype.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace voq {
namespace {

using Extents = std::vector<uint16_t>;

DtypeField field(std::string name, uint16_t offset, const Dtype& dtype) {
  return DtypeField{std::move(name), offset, dtype};
}
DtypeField field(std::string name, uint16_t offset, ScalarKind kind) {
  return field(std::move(name), offset, canonical_dtype(kind));
}

// Works on a copy, because canonical_dtype returns a reference to a shared constant entry.
Dtype with_shape(ScalarKind kind, const Extents& extents) {
  Dtype dtype = canonical_dtype(kind);
  EXPECT_TRUE(dtype_set_shape(dtype, extents).has_value());
  return dtype;
}

std::string debug(const Dtype& dtype) {
  std::string out;
  dtype_debug(out, dtype);
  return out;
}

// A rejected layout is recorded as a failure without ending the test. The ASSERT macros return
// without a value and cannot be used in a function that returns a Dtype, so a plain U8 is handed
// back to let the caller go on.
Dtype make_struct(std::vector<DtypeField> fields, uint16_t itemsize, uint16_t alignment,
                  const Extents& extents = {}) {
  auto dtype = make_struct_dtype(std::move(fields), extents, itemsize, alignment);
  if (!dtype.has_value()) {
    ADD_FAILURE() << dtype.error().message();
    return canonical_dtype(ScalarKind::U8);
  }
  return *std::move(dtype);
}

TEST(DtypeSetShape, RescalesItemsizeOrLeavesTheDtypeUnchanged) {
  struct Case {
    Dtype start;
    Extents extents;
    uint16_t itemsize;    // expected on success
    const char* message;  // nullptr: success
  };
  // One element is 8 bytes: the U8 at 0, three bytes of padding and the I32 at 4. Shape {3} makes
  // that 24.
  const Dtype record =
      make_struct({field("a", 0, ScalarKind::U8), field("b", 4, ScalarKind::I32)}, 24, 4, {3});
  // The limits are tested from both sides: U64 with 8191 elements takes 65528 bytes and fits, with
  // 8192 it takes 65536 and fails. The record shows the rescaling, 24 / 3 * 4 = 32 for {2, 2}.
  // With {2, 4096} the product 8192 is a valid shape, and the overflow comes from multiplying by
  // the 8-byte element.
  const Case cases[] = {
      {canonical_dtype(ScalarKind::F32), {2, 3}, 24, nullptr},
      {with_shape(ScalarKind::F32, {2, 3}), {}, 4, nullptr},
      {with_shape(ScalarKind::F32, {2, 3}), {4}, 16, nullptr},
      {canonical_dtype(ScalarKind::U64), {8191}, 65528, nullptr},
      {canonical_dtype(ScalarKind::U8), {65535}, 65535, nullptr},
      {record, {2, 2}, 32, nullptr},
      {canonical_dtype(ScalarKind::F32),
       {1, 1, 1, 1, 1},
       0,
       "Dtype shape length exceeds the maximum supported dim number 4"},
      {canonical_dtype(ScalarKind::U8), {256, 256}, 0, "Dtype shape overflow"},
      {canonical_dtype(ScalarKind::U8), {300, 300, 0}, 0, "Dtype shape overflow"},
      {canonical_dtype(ScalarKind::U8), {4, 0}, 0, "Dtype shape has zero elements"},
      {canonical_dtype(ScalarKind::U64), {8192}, 0, "Dtype shape overflow"},
      {record, {2, 4096}, 0, "Dtype shape overflow"},
  };
  for (const Case& c : cases) {
    // A fresh copy is changed, so that c.start stays available for comparison afterwards.
    Dtype dtype = c.start;
    auto status = dtype_set_shape(dtype, c.extents);
    SCOPED_TRACE(debug(c.start));
    if (c.message == nullptr) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(dtype.itemsize(), c.itemsize);
      EXPECT_EQ(Extents(dtype.shape().begin(), dtype.shape().end()), c.extents);
      EXPECT_EQ(dtype.alignment(), c.start.alignment());
      EXPECT_EQ(dtype.is_scalar(), c.start.is_scalar());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.message);
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
      // Guards the promise that a failed call leaves the dtype as it was.
      EXPECT_EQ(dtype, c.start);
    }
  }
}

TEST(DtypeNewStruct, AcceptsAlignedOrPackedLayoutsOnly) {
  const char* const kLayout = "field offsets are not in a valid packed or aligned layout";
  // An 8-byte record with alignment 8, so that as a nested field after a U8 it has to start at
  // offset 8.
  const Dtype inner = make_struct({field("x", 0, ScalarKind::F64)}, 8, 8);
  // Fills offsets 0 to 65534, so a one-byte field after it starts at the largest offset a uint16_t
  // can hold.
  Dtype big = with_shape(ScalarKind::U8, {65535});
  struct Case {
    std::vector<DtypeField> fields;
    Extents extents;
    uint16_t itemsize;
    uint16_t alignment;
    std::optional<bool> aligned;  // nullopt: fails with `message`
    const char* message;
  };
  std::vector<Case> cases;
  // Offset 4 gives the aligned layout and offset 1 the packed one.
  auto u8_i32 = [](uint16_t b_offset) {
    return std::vector{field("a", 0, ScalarKind::U8), field("b", b_offset, ScalarKind::I32)};
  };
  // The U8 lies at offset 4 under both rules, so itemsize and alignment alone tell the layouts
  // apart: 8 and 4 when aligned, 5 and 1 when packed.
  auto i32_u8 = [] {
    return std::vector{field("a", 0, ScalarKind::I32), field("b", 4, ScalarKind::U8)};
  };
  cases.push_back({u8_i32(4), {}, 8, 4, true, nullptr});
  cases.push_back({u8_i32(1), {}, 5, 1, false, nullptr});
  cases.push_back({u8_i32(1), {}, 5, 4, std::nullopt, kLayout});
  // The record ends at 8, already a multiple of 4, so four more bytes of padding are refused.
  cases.push_back({u8_i32(4), {}, 12, 4, std::nullopt, kLayout});
  cases.push_back({u8_i32(4), {}, 8, 8, std::nullopt, kLayout});  // not the largest alignment
  cases.push_back({i32_u8(), {}, 8, 4, true, nullptr});           // trailing padding
  cases.push_back({i32_u8(), {}, 5, 4, std::nullopt, kLayout});
  cases.push_back({i32_u8(), {}, 5, 1, false, nullptr});
  // Tested as one record of 24 / 3 = 8 bytes. The next case has 25 bytes, which does not divide by
  // 3 and fails before any layout test.
  cases.push_back({u8_i32(4), {3}, 24, 4, true, nullptr});
  cases.push_back({u8_i32(4),
                   {3},
                   25,
                   4,
                   std::nullopt,
                   "Dtype itemsize is not a multiple of the shape product"});
  // Without fields the record ends at 0 and its alignment must be 1. Both layout rules hold, so it
  // counts as aligned.
  cases.push_back({{}, {}, 0, 1, true, nullptr});
  cases.push_back({{}, {}, 1, 1, std::nullopt, kLayout});
  cases.push_back({{}, {}, 0, 2, std::nullopt, kLayout});
  // Both rules hold; the aligned test runs first.
  cases.push_back(
      {{field("a", 0, ScalarKind::U8), field("b", 1, ScalarKind::U8)}, {}, 2, 1, true, nullptr});
  cases.push_back(
      {{field("a", 0, ScalarKind::U8), field("s", 8, inner)}, {}, 16, 8, true, nullptr});
  // Ends at byte 65536: rejected, never wrapped round to a zero-sized record.
  cases.push_back(
      {{field("a", 0, big), field("b", 65535, ScalarKind::U8)}, {}, 0, 1, std::nullopt, kLayout});
  cases.push_back({u8_i32(4),
                   {1, 1, 1, 1, 1},
                   8,
                   4,
                   std::nullopt,
                   "Dtype shape length exceeds the maximum supported dim number 4"});
  // The fields are valid for 8 bytes in this case and its neighbours, so the shape alone causes
  // the failure.
  cases.push_back({u8_i32(4), {256, 256}, 8, 4, std::nullopt, "Dtype shape overflow"});
  cases.push_back({u8_i32(4), {4, 0}, 8, 4, std::nullopt, "Dtype shape has zero elements"});

  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "itemsize " << c.itemsize << " alignment " << c.alignment);
    // The fields are moved into the call below, so the list to compare against has to be copied
    // first.
    const std::vector<DtypeField> given = c.fields;
    auto dtype = make_struct_dtype(std::move(c.fields), c.extents, c.itemsize, c.alignment);
    if (!c.aligned.has_value()) {
      ASSERT_FALSE(dtype.has_value());
      EXPECT_EQ(dtype.error().message(), c.message);
      EXPECT_EQ(dtype.error().kind(), ErrorKind::InvalidArgument);
      continue;
    }
    ASSERT_TRUE(dtype.has_value()) << dtype.error().message();
    EXPECT_TRUE(dtype->is_struct());
    EXPECT_EQ(dtype->aligned(), *c.aligned);
    EXPECT_EQ(dtype->itemsize(), c.itemsize);
    EXPECT_EQ(dtype->alignment(), c.alignment);
    EXPECT_EQ(Extents(dtype->shape().begin(), dtype->shape().end()), c.extents);
    EXPECT_TRUE(std::ranges::equal(dtype->fields(), given));
  }
}

TEST(DtypeNewStruct, LayoutTestsAreUsableOnTheirOwn) {
  const std::vector fields = {field("a", 0, ScalarKind::U8), field("b", 1, ScalarKind::U8)};
  // Two U8 fields back to back need no padding, so the same record satisfies both rules.
  EXPECT_TRUE(fields_are_aligned(fields, 2, 1));
  EXPECT_TRUE(fields_are_packed(fields, 2, 1));
  EXPECT_FALSE(fields_are_aligned(fields, 4, 2));  // 2 is not the largest field alignment
  EXPECT_FALSE(fields_are_packed(fields, 2, 2));
  // The fields end at byte 2, and a packed record may not have a spare third byte.
  EXPECT_FALSE(fields_are_packed(fields, 3, 1));
}

TEST(DtypeEquality, ComparesKindShapeSizesAndFieldsDeeply) {
  const Dtype ab =
      make_struct({field("a", 0, ScalarKind::U8), field("b", 4, ScalarKind::I32)}, 8, 4);
  const Dtype ac =
      make_struct({field("a", 0, ScalarKind::U8), field("c", 4, ScalarKind::I32)}, 8, 4);
  const Dtype ab_u32 =
      make_struct({field("a", 0, ScalarKind::U8), field("b", 4, ScalarKind::U32)}, 8, 4);
  const Dtype one_i32 = make_struct({field("a", 0, ScalarKind::I32)}, 4, 4);
  const Dtype nested = make_struct({field("s", 0, ab)}, 8, 4);

  EXPECT_NE(ab, ac);
  EXPECT_NE(ab, ab_u32);
  // Size and alignment agree here; a record with a single I32 field is still a different type from
  // the scalar.
  EXPECT_NE(one_i32, canonical_dtype(ScalarKind::I32));
  EXPECT_NE(canonical_dtype(ScalarKind::I32), canonical_dtype(ScalarKind::U32));
  // Shape {1} keeps the itemsize at 4, so the shape itself must make the difference. In the next
  // line both types take 24 bytes and differ only in the order of extents.
  EXPECT_NE(canonical_dtype(ScalarKind::F32), with_shape(ScalarKind::F32, {1}));
  EXPECT_NE(with_shape(ScalarKind::F32, {2, 3}), with_shape(ScalarKind::F32, {3, 2}));
  // The records differ in one field name a level down, which a shallow comparison would miss.
  EXPECT_NE(nested, make_struct({field("s", 0, ac)}, 8, 4));

  const Dtype copy = nested;
  EXPECT_EQ(copy, nested);
  EXPECT_EQ(copy.fields()[0].dtype.fields()[1].name, "b");
  // Different addresses show that the copy owns its nested fields and does not share them with the
  // source.
  EXPECT_NE(copy.fields()[0].dtype.fields().data(), nested.fields()[0].dtype.fields().data());
  const std::vector<DtypeField> cloned = clone_dtype_fields(nested.fields());
  EXPECT_TRUE(std::ranges::equal(cloned, nested.fields()));
  EXPECT_EQ(Dtype(ScalarKind::ComplexF64), canonical_dtype(ScalarKind::ComplexF64));
}

TEST(DtypeText, ShortFormForCanonicalScalarsDebugFormOtherwise) {
  struct Case {
    Dtype dtype;
    const char* display;
  };
  // The length 5 is needed because a plain literal would end at the embedded zero byte. It counts
  // z, the zero, two UTF-8 bytes for U+0301 and the apostrophe.
  const Dtype weird_name = make_struct({field("q\"\\\n\t\r", 0, ScalarKind::U8),
                                        field(std::string("z\0\u0301'", 5), 1, ScalarKind::U8)},
                                       2, 1);
  // Shape {1} is enough to lose the short form. In the record with the field v, the U8 is followed
  // by one byte of padding, v takes 6 * 2 = 12 bytes from offset 2, and the 14-byte record doubled
  // by shape {2} gives 28.
  const Case cases[] = {
      {canonical_dtype(ScalarKind::ComplexF64), "Complex<f64>"},
      {canonical_dtype(ScalarKind::ComplexF32), "Complex<f32>"},
      {canonical_dtype(ScalarKind::Bool), "bool"},
      {canonical_dtype(ScalarKind::F16), "f16"},
      {with_shape(ScalarKind::F32, {2}),
       "Dtype { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }"},
      {with_shape(ScalarKind::ComplexF64, {1}),
       "Dtype { scalar: ComplexF64, shape: [1], itemsize: 16, alignment: 8 }"},
      {make_struct({field("a", 0, ScalarKind::I32)}, 4, 4),
       "Dtype { fields: [(\"a\", 0, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 })], "
       "shape: [], itemsize: 4, alignment: 4 }"},
      {make_struct({}, 0, 1), "Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }"},
      {make_struct(
           {field("a", 0, ScalarKind::U8), field("v", 2, with_shape(ScalarKind::U16, {2, 3}))}, 28,
           2, {2}),
       "Dtype { fields: [(\"a\", 0, Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 }), "
       "(\"v\", 2, Dtype { scalar: U16, shape: [2, 3], itemsize: 12, alignment: 2 })], "
       "shape: [2], itemsize: 28, alignment: 2 }"},
      {weird_name,
       "Dtype { fields: [(\"q\\\"\\\\\\n\\t\\r\", 0, Dtype { scalar: U8, shape: [], itemsize: 1, "
       "alignment: 1 }), (\"z\\0\\u{301}'\", 1, Dtype { scalar: U8, shape: [], itemsize: 1, "
       "alignment: 1 })], shape: [], itemsize: 2, alignment: 1 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dtype_to_string(c.dtype), c.display);
    // Formatting a dtype as an argument must give the same text as the direct call.
    EXPECT_EQ(format("<{}>", c.dtype), std::string("<") + c.display + ">");
  }
  // Asked for directly, the debug form is long even for a canonical scalar.
  EXPECT_EQ(debug(canonical_dtype(ScalarKind::F32)),
            "Dtype { scalar: F32, shape: [], itemsize: 4, alignment: 4 }");
}

}  // namespace
}  // namespace voq
