/*
 * Checks the field view from building to reading, over struct arrays whose bytes the tests lay out
 * by hand. The helpers make struct dtypes, fill a `Source` with values that encode the element
 * index, and wrap it either as a strided view of those bytes or as a `MemoryStorage`. The tests
 * then take a field by name and compare error texts, dtypes, buffer addresses and items. Since
 * each value follows from its index, a wrong offset or stride shows up as a wrong number.
 */
#include "ops/cast/sub_dtype.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ops/elementwise/elementwise_testing.h"
#include "ops/elementwise/op_storage.h"
#include "read_context.h"
#include "storage/plain.h"
#include "test_storage.h"

namespace voq {
namespace {

const Dtype& scalar(ScalarKind kind) {
  return canonical_dtype(kind);
}

Dtype make_struct(std::vector<DtypeField> fields, uint16_t itemsize, uint16_t alignment,
                  std::vector<uint16_t> shape = {}) {
  // An empty `shape` gives a plain struct; a non-empty one gives a sub-array dtype, whose
  // `itemsize` must then count all its structs, as in the 16 bytes for two 8-byte pairs below.
  Result<Dtype> dtype = make_struct_dtype(std::move(fields), shape, itemsize, alignment);
  VOQ_ASSERT(dtype.has_value(), "test struct dtype");
  return *std::move(dtype);
}

// {x: i32, y: i32}, aligned.
Dtype xy_dtype() {
  return make_struct({{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::I32)}}, 8, 4);
}
// {a: u8, b: f64}, packed: b sits at offset 1.
Dtype packed_dtype() {
  return make_struct({{"a", 0, scalar(ScalarKind::U8)}, {"b", 1, scalar(ScalarKind::F64)}}, 9, 1);
}

// Row-major bytes in memory kept by the test.
struct Source {
  std::vector<std::byte> bytes;
  std::vector<uint64_t> shape;
  Dtype dtype;

  // The array points into `bytes` and is given no owner for them, so the `Source` has to outlive
  // every array and view made here.
  ArrayRef plain() const {
    std::vector<uint64_t> strides(shape.size());
    uint64_t stride = dtype.itemsize();
    // Strides are built from the last dimension outwards: shape {3, 4} with 8-byte items gives
    // {32, 8}. Testing before the decrement lets the unsigned index stop at 0 without wrapping.
    for (size_t d = shape.size(); d-- > 0;) {
      strides[d] = stride;
      stride *= shape[d];
    }
    Result<Plain> p =
        Plain::create(ExternalRef(), bytes.data(), shape, strides, dtype, {});
    VOQ_ASSERT(p.has_value(), "test plain");
    return new_array(*std::move(p));
  }
  ArrayRef memory() const {
    return new_array(testing::MemoryStorage(shape, dtype, bytes,
                                            testing::leaf_params(shape, dtype, 0)));
  }
};

// n elements of {x = 10 k, y = -k}.
Source xy_source(std::vector<uint64_t> shape) {
  // Starting from 1 makes an empty shape count as one element.
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  Source s{std::vector<std::byte>(n * 8), shape, xy_dtype()};
  for (uint64_t k = 0; k < n; ++k) {
    // Element 5 holds x = 50 and y = -5, so a y read back names the row-major index it came from.
    const int32_t x = static_cast<int32_t>(10 * k);
    const int32_t y = -static_cast<int32_t>(k);
    std::memcpy(s.bytes.data() + k * 8, &x, 4);
    std::memcpy(s.bytes.data() + k * 8 + 4, &y, 4);
  }
  return s;
}

ArrayRef field_of(ArrayRef input, std::string_view name) {
  Result<ArrayRef> field = sub_dtype_array(std::move(input), name);
  VOQ_ASSERT(field.has_value(), "test field");
  return *std::move(field);
}

TEST(SubDtype, BuildErrors) {
  const Dtype nested = make_struct({{"inner", 0, xy_dtype()}}, 8, 4);
  const Dtype xy_pair = make_struct(
      {{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::I32)}}, 16, 4, {2});
  Dtype f32_pair = scalar(ScalarKind::F32);
  const uint16_t two[] = {2};
  ASSERT_TRUE(dtype_set_shape(f32_pair, two).has_value());
  const std::string xy = dtype_to_string(xy_dtype());
  struct Case {
    Dtype dtype;
    const char* name;
    std::string message;
  };
  // The cases cover a scalar without fields, an absent name, a name differing only in case, and a
  // name found only inside a nested struct, which the lookup does not descend into. The last two
  // have a sub-array shape: `xy_pair` does own an `x`, but the shape is checked before the names.
  const Case cases[] = {
      {scalar(ScalarKind::U32), "x", "dtype u32 does not have a field named 'x'"},
      {xy_dtype(), "z", "dtype " + xy + " does not have a field named 'z'"},
      {xy_dtype(), "X", "dtype " + xy + " does not have a field named 'X'"},
      {nested, "x", "dtype " + dtype_to_string(nested) + " does not have a field named 'x'"},
      {xy_pair, "x",
       "Can only take sub-field of a struct dtype with non-custom shape, but got dtype " +
           dtype_to_string(xy_pair)},
      {f32_pair, "x",
       "Can only take sub-field of a struct dtype with non-custom shape, but got dtype " +
           dtype_to_string(f32_pair)},
  };
  for (const Case& c : cases) {
    Source source{std::vector<std::byte>(c.dtype.itemsize() * 2), {2}, c.dtype};
    const ArrayRef input = source.memory();
    // The handle is passed as a copy, so the builder holds a second reference until it fails; the
    // count of 1 below depends on its release.
    Result<ArrayRef> field = sub_dtype_array(input, c.name);
    ASSERT_FALSE(field.has_value()) << c.message;
    EXPECT_EQ(field.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(field.error().message(), c.message);
    EXPECT_EQ(input.use_count(), 1);  // the failed builder released its reference
  }
}

TEST(SubDtype, ReadsTheFieldWithAndWithoutACallerBuffer) {
  const Source source = xy_source({3, 4});
  // The region starts away from the origin in both dimensions, so its first element is 1 * 4 + 1 =
  // 5 and a dropped start would be noticed.
  const Region region = {{1, 3}, {1, 4}};
  for (bool pooled : {false, true}) {
    const ArrayRef y = field_of(pooled ? source.memory() : source.plain(), "y");
    EXPECT_EQ(y.meta().dtype, scalar(ScalarKind::I32));
    EXPECT_EQ(y.meta().shape, (Dims{3, 4}));
    EXPECT_EQ(y.as_storage().params().flags, 0);
    EXPECT_EQ(y.as_storage().describe().name, "SubDtype");
    EXPECT_EQ(y.as_storage().describe().inputs[0]->describe().name, "Any");
    for (bool caller : {false, true}) {
      std::vector<int32_t> memory(6, 0);
      // Dense strides for the 2 x 3 result: three 4-byte items make a row of 12 bytes.
      const int64_t strides[] = {12, 4};
      StridedBuf out =
          StridedBuf::writable_borrow(std::as_writable_bytes(std::span(memory)), strides);
      ReadContext ctx;
      Result<StridedBuf> read = y.read(region, ctx, caller ? &out : nullptr);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // Element 5 starts at byte 40 and its `y` 4 bytes later, so the view must begin at byte 44.
      // Only the strided source is held to this address.
      if (!caller && !pooled) {
        // No copy: a view into the source at the field's offset.
        EXPECT_EQ(read->data().data(), source.bytes.data() + (1 * 4 + 1) * 8 + 4);
      }
      if (caller) {
        EXPECT_EQ(read->data().data(), out.data().data());
      }
      testing::for_each_index(std::vector<uint64_t>{2, 3}, [&](std::span<const uint64_t> i) {
        // Index (1, 2) of the result is element (2, 3) of the source: 2 * 4 + 3 = 11, so the item
        // must be -11.
        const int32_t k = static_cast<int32_t>((i[0] + 1) * 4 + i[1] + 1);
        EXPECT_EQ(testing::item_at<int32_t>(*read, i), -k);
      });
    }
  }
}

TEST(SubDtype, NestedAndSubArrayFieldsKeepTheirDtype) {
  Dtype f32_pair = scalar(ScalarKind::F32);
  const uint16_t two[] = {2};
  ASSERT_TRUE(dtype_set_shape(f32_pair, two).has_value());
  // `p` fills bytes 0 to 7 and `v`, two f32, bytes 8 to 15.
  const Dtype outer = make_struct({{"p", 0, xy_dtype()}, {"v", 8, f32_pair}}, 16, 4);
  const Source source{std::vector<std::byte>(32), {2}, outer};
  const ArrayRef p = field_of(source.plain(), "p");
  EXPECT_EQ(p.meta().dtype, xy_dtype());
  // A view serves as the input of another view: `p` has a struct dtype without a shape of its own,
  // so its fields can be taken in turn.
  const ArrayRef x = field_of(p, "x");
  EXPECT_EQ(x.meta().dtype, scalar(ScalarKind::I32));
  // The shape restriction concerns the input's dtype, not the field's, so a sub-array field can be
  // taken and keeps its shape.
  EXPECT_EQ(field_of(source.plain(), "v").meta().dtype, f32_pair);
}

TEST(SubDtype, UnalignedFieldsReadThroughTheEngine) {
  // Packed {a: u8, b: f64}: every b is misaligned.
  const std::vector<uint64_t> shape = {70};
  Source source{std::vector<std::byte>(70 * 9), shape, packed_dtype()};
  for (uint64_t k = 0; k < 70; ++k) {
    const double b = 0.5 * static_cast<double>(k);
    // `b` of element k starts at byte 9k + 1, for example at byte 10 for k = 1.
    std::memcpy(source.bytes.data() + k * 9 + 1, &b, 8);
  }
  const ArrayRef b = field_of(source.plain(), "b");
  // Negation through an elementwise node over the unaligned view.
  struct NegOp {
    double apply(double x) const { return -x; }
  };
  // The array is given the address of this set, so static storage keeps it valid however long the
  // array lives.
  static constexpr KernelSet kNeg = unary_kernel_set<double, double, NegOp>();
  Result<ArrayRef> neg = new_unary_op_array(
      b, ScalarKind::F64, {"Neg", &canonical_dtype(ScalarKind::F64), &kNeg});
  ASSERT_TRUE(neg.has_value());
  const Region region = {{0, 70}};
  std::vector<double> copied(70);
  const int64_t dense[] = {8};
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(copied)), dense);
  ReadContext ctx;
  // The same view is read twice: here copied into dense memory, and below as the input of the
  // negation.
  ASSERT_TRUE(b.read(region, ctx, &out).has_value());
  Result<StridedBuf> negated = neg->read(region, ctx, nullptr);
  ASSERT_TRUE(negated.has_value());
  for (uint64_t k = 0; k < 70; ++k) {
    // Halves of small integers are exact in f64, so plain equality is enough.
    EXPECT_EQ(copied[k], 0.5 * static_cast<double>(k));
    const uint64_t index[] = {k};
    EXPECT_EQ(testing::item_at<double>(*negated, index), -0.5 * static_cast<double>(k));
  }
}

TEST(SubDtype, ReadErrorsAndEmptyRegions) {
  const Source source = xy_source({2, 2});
  const ArrayRef x = field_of(source.plain(), "x");
  ReadContext ctx;
  // One range for a two-dimensional input fails the dimension check before the input is read.
  const Region flat = {{0, 2}};
  Result<StridedBuf> read = x.as_storage().read(flat, ctx, nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::InvalidIndex);

  // The fill byte is a marker: any write into the memory would replace it.
  std::vector<std::byte> memory(16, std::byte{0xEE});
  const int64_t one[] = {4};
  StridedBuf wrong = StridedBuf::writable_borrow(memory, one);
  const Region region = {{0, 2}, {0, 2}};
  read = x.read(region, ctx, &wrong);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "out buffer has 1 strides but array has 2 dimensions");

  const int64_t two[] = {8, 4};
  StridedBuf out = StridedBuf::writable_borrow(memory, two);
  // The first range has extent 0, so the read succeeds with nothing to copy and the marker bytes
  // must survive.
  const Region empty = {{1, 1}, {0, 2}};
  read = x.read(empty, ctx, &out);
  ASSERT_TRUE(read.has_value());
  for (std::byte b : memory) EXPECT_EQ(b, std::byte{0xEE});
}

}  // namespace
}  // namespace voq
