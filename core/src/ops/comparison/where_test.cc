/*
 * Checks the array that picks each element from x or y by a boolean condition, from its
 * construction rules to the bytes it reads. The helpers wrap plain byte vectors as strided arrays,
 * which go to the constructor that reports errors or to the one that yields a readable array. The
 * read test recomputes the choice for each index from the same vectors and strides, so the
 * expected bytes don't come from the code under test.
 */
#include "ops/comparison/where.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ops/elementwise/elementwise_testing.h"
#include "read_context.h"
#include "storage/plain.h"

namespace voq {
namespace {

// Strides are in bytes, one per dimension. The array is built over the pointer of `bytes`, and
// callers keep that vector in scope for as long as they use the array.
ArrayRef plain_over(const std::vector<std::byte>& bytes, std::vector<uint64_t> shape,
                    std::vector<uint64_t> strides, const Dtype& dtype) {
  Result<Plain> plain = Plain::create(ExternalRef(), bytes.data(), shape, strides, dtype, {});
  VOQ_ASSERT(plain.has_value(), "test plain");
  return new_array(*std::move(plain));
}

IntoType<ScalarKind::Bool> bool_array(const std::vector<std::byte>& bytes,
                                      std::vector<uint64_t> shape, std::vector<uint64_t> strides) {
  return *typed_downcast<ScalarKind::Bool>(
      plain_over(bytes, std::move(shape), std::move(strides), canonical_dtype(ScalarKind::Bool)));
}

// Three 4-byte fields at offsets 0, 4 and 8 fill the 12-byte item without padding.
Dtype struct_dtype_12() {
  std::vector<DtypeField> fields = {{"a", 0, canonical_dtype(ScalarKind::I32)},
                                    {"b", 4, canonical_dtype(ScalarKind::F32)},
                                    {"c", 8, canonical_dtype(ScalarKind::U32)}};
  return *make_struct_dtype(std::move(fields), {}, 12, 4);
}

TEST(Where, RefusesDtypeBeforeShape) {
  const std::vector<std::byte> bytes(64);
  const Dtype& i32 = canonical_dtype(ScalarKind::I32);
  const Dtype& i64 = canonical_dtype(ScalarKind::I64);
  // x and y disagree in both dtype and shape here, so the error kind and message show which check
  // comes first.
  Result<Where> dtype_and_shape =
      where_new(bool_array(bytes, {2, 3}, {3, 1}), plain_over(bytes, {3}, {4}, i32),
                plain_over(bytes, {2, 3}, {24, 8}, i64));
  ASSERT_FALSE(dtype_and_shape.has_value());
  EXPECT_EQ(dtype_and_shape.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(dtype_and_shape.error().message(),
            "x and y arrays must have the same dtype, got i32 and i64");

  // With both dtypes i32, only the shape of x is wrong. The strides of y shrink to match: 4 bytes
  // per item and 3 * 4 = 12 per row.
  Result<Where> shape =
      where_new(bool_array(bytes, {2, 3}, {3, 1}), plain_over(bytes, {3}, {4}, i32),
                plain_over(bytes, {2, 3}, {12, 4}, i32));
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(shape.error().message(),
            "condition, x, and y arrays must have the same shape, got [2, 3], [3], and [2, 3]");

  // Structured dtypes that differ only in a field name are different.
  std::vector<DtypeField> renamed = {{"a", 0, canonical_dtype(ScalarKind::I32)},
                                     {"b", 4, canonical_dtype(ScalarKind::F32)},
                                     {"z", 8, canonical_dtype(ScalarKind::U32)}};
  const Dtype other = *make_struct_dtype(std::move(renamed), {}, 12, 4);
  // All three shapes are {2}, so a shape mismatch can't be what causes this refusal.
  EXPECT_FALSE(where_new(bool_array(bytes, {2}, {1}),
                         plain_over(bytes, {2}, {12}, struct_dtype_12()),
                         plain_over(bytes, {2}, {12}, other))
                   .has_value());
}

// Reads of every region shape through every layout of the three inputs,
// with and without a caller buffer, against the element-by-element choice.
// The 12-byte struct takes the byte-copying member, the others sized ones.
TEST(Where, ReadSelectsWholeElementsInEveryLayout) {
  // Element strides of x, y and the condition over the shape {4, 5, 3}.
  struct Layout {
    std::vector<uint64_t> x, y, condition;
  };
  // Each layout must stay within 60 elements. For y in the first one, the last index {3, 4, 2}
  // lands on 3 * 1 + 4 * 4 + 2 * 20 = 59.
  const Layout layouts[] = {
      // y column-major, the condition broadcast along the last dimension.
      {{15, 3, 1}, {1, 4, 20}, {5, 1, 0}},
      // x repeated along the last dimension, y one element for all.
      {{5, 1, 0}, {0, 0, 0}, {15, 3, 1}},
  };
  // The fixed seed repeats the same data on every run, so a failure can be reproduced.
  std::mt19937_64 rng(9);
  for (const Dtype& dtype : {canonical_dtype(ScalarKind::U8), canonical_dtype(ScalarKind::F16),
                             canonical_dtype(ScalarKind::ComplexF32),
                             canonical_dtype(ScalarKind::ComplexF64), struct_dtype_12()}) {
    for (const Layout& layout : layouts) {
      const uint64_t size = dtype.itemsize();
      const std::vector<uint64_t> shape = {4, 5, 3};
      std::vector<std::byte> x_bytes(60 * size), y_bytes(60 * size), c_bytes(60);
      for (auto& b : x_bytes) b = std::byte(rng());
      for (auto& b : y_bytes) b = std::byte(rng());
      // True is stored as 1 or 0x40, so a selection that looks only at the lowest bit, or compares
      // with 1, fails here.
      for (auto& b : c_bytes) b = std::byte(rng() % 3 == 0 ? 0 : (rng() % 2 ? 1 : 0x40));
      const auto in_bytes = [&](const std::vector<uint64_t>& strides) {
        std::vector<uint64_t> scaled;
        for (uint64_t stride : strides) scaled.push_back(stride * size);
        return scaled;
      };
      const ArrayRef x = plain_over(x_bytes, shape, in_bytes(layout.x), dtype);
      const ArrayRef y = plain_over(y_bytes, shape, in_bytes(layout.y), dtype);
      // Condition items are one byte, so the element strides serve as byte strides without
      // scaling.
      const auto condition = bool_array(c_bytes, shape, layout.condition);
      const ArrayRef where = *new_where_array(condition, x, y);
      EXPECT_TRUE(where.meta().dtype == dtype);

      // The whole array, an inner box of extents {2, 3, 1}, and an empty region. For the last, no
      // index is visited, and the test only requires the read to succeed.
      for (const Region& region : {testing::region_of({{0, 4}, {0, 5}, {0, 3}}),
                                   testing::region_of({{1, 3}, {2, 5}, {1, 2}}),
                                   testing::region_of({{1, 3}, {2, 2}, {0, 3}})}) {
        const Dims extents = region_extents(region.span());
        for (bool with_out : {false, true}) {
          ReadContext ctx;
          // The filler keeps an output element that was never written from passing as a zero.
          std::vector<std::byte> out_bytes(60 * size, std::byte{0xEE});
          StridedBuf out = StridedBuf::writable_borrow(
              out_bytes, testing::row_major(extents.span(), static_cast<int64_t>(size)));
          Result<StridedBuf> read = where.read(region.span(), ctx, with_out ? &out : nullptr);
          ASSERT_TRUE(read.has_value()) << read.error().message();
          testing::for_each_index(extents.span(), [&](std::span<const uint64_t> index) {
            // Maps a region-relative index to an element number in the source. In the first
            // layout, index {0, 0, 0} of the inner box is element 15 + 2 * 3 + 1 = 22 of x, 1 + 2
            // * 4 + 20 = 29 of y and 5 + 2 = 7 of the condition.
            const auto element = [&](const std::vector<uint64_t>& strides) {
              uint64_t at = 0;
              for (size_t d = 0; d < 3; ++d) at += (index[d] + region[d].begin) * strides[d];
              return at;
            };
            const bool keep = c_bytes[element(layout.condition)] != std::byte{0};
            const std::byte* want =
                keep ? &x_bytes[element(layout.x) * size] : &y_bytes[element(layout.y) * size];
            // The position follows the strides of the returned buffer, so the check assumes no
            // particular layout when the read supplies its own. Those strides are signed, hence
            // the signed sum.
            int64_t offset = 0;
            for (size_t d = 0; d < 3; ++d)
              offset += static_cast<int64_t>(index[d]) * read->strides()[d];
            // Comparing raw bytes also works for NaN values, which never compare equal as numbers,
            // and covers every field of the struct.
            ASSERT_EQ(std::memcmp(read->data().data() + offset, want, size), 0)
                << size << "-byte element at " << index[0] << "," << index[1] << "," << index[2]
                << (with_out ? " into out" : "");
          });
        }
      }
    }
  }
}

// Empty shape, strides and region still describe one element, so the result sits at the start of
// the data: 9 from y for condition 0, and 7 from x for condition 1.
TEST(Where, ZeroDimensionalArraysSelectOneElement) {
  const std::vector<std::byte> x = {std::byte{7}}, y = {std::byte{9}};
  for (const uint8_t c : {0, 1}) {
    const std::vector<std::byte> cond = {std::byte{c}};
    const ArrayRef where = *new_where_array(bool_array(cond, {}, {}),
                                            plain_over(x, {}, {}, canonical_dtype(ScalarKind::U8)),
                                            plain_over(y, {}, {}, canonical_dtype(ScalarKind::U8)));
    ReadContext ctx;
    Result<StridedBuf> read = where.read({}, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->data()[0], c ? std::byte{7} : std::byte{9});
  }
}

}  // namespace
}  // namespace voq
