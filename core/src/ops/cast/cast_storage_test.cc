/*
 * Builds cast nodes through cast_array and checks both the node and the elements that reading it
 * yields. The pair sweep takes its expected bytes from the pair's own contiguous kernel, so it
 * tests how regions, strides and buffers reach the kernels, not the numeric rules themselves. The
 * later tests cover the paths that build no node, what a node reports about itself, and reads over
 * compressed, broadcast and unaligned sources, where the expected numbers are computed directly.
 */
#include "ops/cast/cast_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ops/cast/cast_kernels.h"
#include "ops/cast/sub_dtype.h"
#include "ops/elementwise/elementwise_testing.h"
#include "ops/shape_ops/flip.h"
#include "read_context.h"
#include "storage/compact.h"
#include "storage/compact_testing.h"
#include "storage/plain.h"
#include "storage/scalar.h"

namespace voq {
namespace {

const Dtype& scalar(ScalarKind kind) {
  return canonical_dtype(kind);
}

// `strides` are in bytes. Just the data pointer and a default ExternalRef are handed over, so each
// test keeps `bytes` alive longer than the array.
ArrayRef plain_over(const std::vector<std::byte>& bytes, std::vector<uint64_t> shape,
                    std::vector<uint64_t> strides, const Dtype& dtype) {
  Result<Plain> plain =
      Plain::create(ExternalRef(), bytes.data(), shape, strides, dtype, {});
  VOQ_ASSERT(plain.has_value(), "test plain");
  return new_array(*std::move(plain));
}

ArrayRef cast_of(ArrayRef input, ScalarKind to) {
  Result<ArrayRef> cast = cast_array(std::move(input), scalar(to));
  VOQ_ASSERT(cast.has_value(), "test cast");
  return *std::move(cast);
}

// What the pair's contiguous kernel makes of one source element.
std::vector<std::byte> convert_one(ScalarKind from, ScalarKind to, const std::byte* element) {
  std::vector<std::byte> out(scalar(to).itemsize());
  KernelContext kc;
  kc.inputs[0] = {element, scalar(from).itemsize()};
  // A count of 1 with strides equal to the item sizes makes this a valid contiguous call for any
  // pair.
  cast_kernel_set(from, to)->cc(&kc, out.data(), out.size(), scalar(to).itemsize(), 1);
  return out;
}

// Every accepted pair, read over a column-major Plain and a flipped view of
// it, with and without a caller buffer: each element is what the pair's
// kernel gives for that source element, whatever layout and variant ran.
TEST(Cast, EveryPairRoutesItsKernelsOverEveryLayout) {
  // The fixed seed gives the same source bytes on every run, so a failing element can be
  // reproduced.
  std::mt19937_64 rng(3);
  int pairs = 0;
  for (const ScalarKindInfo& from : SCALAR_KIND_INFO) {
    for (const ScalarKindInfo& to : SCALAR_KIND_INFO) {
      if (from.kind == to.kind || !cast_supported(from.kind, to.kind)) continue;
      ++pairs;
      const std::vector<uint64_t> shape = {5, 70};
      const uint64_t size = from.itemsize;
      std::vector<std::byte> bytes(350 * size);
      // Random bit patterns, not random numbers: floating kinds can thus get NaNs, infinities and
      // values far outside the integer ranges.
      for (std::byte& b : bytes) b = std::byte(rng());
      if (from.kind == ScalarKind::Bool) {
        for (std::byte& b : bytes) b &= std::byte{1};
      }
      // Column-major: the row stride is one element and the column stride five, so element (r, c)
      // starts at byte (r + 5c) * size.
      const ArrayRef source = plain_over(bytes, shape, {size, size * 5}, scalar(from.kind));
      const uint64_t flip_dims[] = {1};
      auto flipped = Flip::create(source, flip_dims);
      ASSERT_TRUE(flipped.has_value());
      const ArrayRef inputs[] = {source, new_array(*std::move(flipped))};
      for (size_t layout = 0; layout < 2; ++layout) {
        const ArrayRef cast = cast_of(inputs[layout], to.kind);
        EXPECT_EQ(cast.meta().dtype, scalar(to.kind));
        // Rows 1 to 3 and columns 3 to 69. Starting off zero on both axes means that a dropped
        // region offset would show up as wrong elements.
        const Region region = {{1, 4}, {3, 70}};
        for (bool caller : {false, true}) {
          std::vector<std::byte> memory(3 * 67 * to.itemsize);
          const std::vector<int64_t> dense =
              testing::row_major(std::vector<uint64_t>{3, 67}, to.itemsize);
          StridedBuf out = StridedBuf::writable_borrow(memory, dense);
          ReadContext ctx;
          Result<StridedBuf> read = cast.read(region, ctx, caller ? &out : nullptr);
          ASSERT_TRUE(read.has_value()) << read.error().message();
          testing::for_each_index(std::vector<uint64_t>{3, 67}, [&](std::span<const uint64_t> i) {
            const uint64_t r = i[0] + 1;
            // The flip reverses the 70 columns, so view column j is source column 69 - j. The
            // first column read, j = 3, comes from source column 66, and the last, j = 69, from
            // column 0.
            const uint64_t c = layout == 0 ? i[1] + 3 : 69 - (i[1] + 3);
            const std::byte* element = bytes.data() + (r + c * 5) * size;
            // The offset follows the strides that the read returned, since without a caller buffer
            // the result need not be laid out as `dense`.
            int64_t offset = 0;
            for (size_t d = 0; d < 2; ++d) {
              offset += static_cast<int64_t>(i[d]) * read->strides()[d];
            }
            const std::vector<std::byte> expected = convert_one(from.kind, to.kind, element);
            const std::byte* got = read->data().data() + offset;
            // Comparing bytes rather than values also checks NaN payloads and the sign of zero,
            // which a floating == would miss or reject.
            ASSERT_EQ(std::memcmp(got, expected.data(), expected.size()), 0)
                << from.display_name << " -> " << to.display_name << " at " << r << "," << c;
          });
          // A failed ASSERT inside the lambda returns from the lambda alone, so the test has to
          // stop itself here.
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // Fourteen kinds give 14 * 13 = 182 pairs of different kinds. The two complex kinds are refused
  // for the eleven real kinds other than bool, which removes 22 and leaves 160.
  EXPECT_EQ(pairs, 160);
}

TEST(Cast, EqualDtypesBuildNothingAndRefusedPairsFail) {
  const std::vector<std::byte> bytes(64);
  const ArrayRef f32_array = plain_over(bytes, {4}, {4}, scalar(ScalarKind::F32));
  Result<ArrayRef> same = cast_array(f32_array, scalar(ScalarKind::F32));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->same_object(f32_array));

  Dtype f32_pair = scalar(ScalarKind::F32);
  const uint16_t two[] = {2};
  // With a shape of two the dtype is no longer a plain scalar, so the cast is refused even though
  // both sides hold f32.
  ASSERT_TRUE(dtype_set_shape(f32_pair, two).has_value());
  const ArrayRef c64_array = plain_over(bytes, {4}, {8}, scalar(ScalarKind::ComplexF32));
  struct Case {
    ArrayRef input;
    Dtype target;
    std::string message;
  };
  const Case cases[] = {
      {c64_array, scalar(ScalarKind::F32), "Unsupported cast from Complex<f32> to f32"},
      {c64_array, scalar(ScalarKind::I64), "Unsupported cast from Complex<f32> to i64"},
      {f32_array, f32_pair, "Unsupported cast from f32 to " + dtype_to_string(f32_pair)},
  };
  for (const Case& c : cases) {
    // Counted before the call copies the handle. An equal count afterwards shows that the failed
    // cast released the copy it had taken over.
    const long uses = c.input.use_count();
    Result<ArrayRef> cast = cast_array(c.input, c.target);
    ASSERT_FALSE(cast.has_value());
    EXPECT_EQ(cast.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(cast.error().message(), c.message);
    EXPECT_EQ(c.input.use_count(), uses);
  }
  // Complex into complex and into bool are built.
  EXPECT_TRUE(cast_array(c64_array, scalar(ScalarKind::ComplexF64)).has_value());
  EXPECT_TRUE(cast_array(c64_array, scalar(ScalarKind::Bool)).has_value());
}

TEST(Cast, NodeReportsItsTargetAndDescribesItsSource) {
  const std::vector<std::byte> bytes(16);
  const ArrayRef source = plain_over(bytes, {2, 4}, {8, 2}, scalar(ScalarKind::F16));
  for (ScalarKind to : {ScalarKind::I32, ScalarKind::Bool}) {
    const ArrayRef cast = cast_of(source, to);
    const Storage& node = cast.as_storage();
    // Compares addresses: the node refers to the shared canonical dtype object rather than to an
    // equal copy.
    EXPECT_EQ(&node.dtype(), &scalar(to));
    EXPECT_EQ(cast.meta().shape, (Dims{2, 4}));
    EXPECT_FALSE(node.encoded_blocks().has_value());
    const StorageDescription described = node.describe();
    EXPECT_EQ(described.name, "Cast");
    ASSERT_EQ(described.inputs.size(), 1u);
    EXPECT_EQ(described.inputs[0]->describe().name, "IntoType");
    EXPECT_EQ(&described.inputs[0]->dtype(), &scalar(ScalarKind::F16));
  }
}

TEST(Cast, ReadsOverCompactScalarAndSubDtypeInputs) {
  // A compressed f64 source, read in part.
  std::vector<double> values(1000);
  // Runs from -100.0 to 149.75 in quarter steps, so the part read has fractions on both sides of
  // zero. Index 399 holds -0.25, which must become 0, where rounding down would give -1.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25 * static_cast<double>(i) - 100.0;
  const uint64_t shape[] = {1000};
  const uint32_t block[] = {128};
  const ArrayRef compact = new_array(testing::make_compact(
      std::as_bytes(std::span(values)), scalar(ScalarKind::F64), shape, block));
  const ArrayRef to_i16 = cast_of(compact, ScalarKind::I16);
  ReadContext ctx;
  {
    // Neither end falls on a block boundary: 100 lies inside the first block of 128, and 899
    // inside the eighth, which starts at 896.
    const Region part = {{100, 900}};
    Result<StridedBuf> read = to_i16.read(part, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    for (uint64_t i = 0; i < 800; ++i) {
      const uint64_t index[] = {i};
      // Truncation toward zero.
      ASSERT_EQ(testing::item_at<int16_t>(*read, index),
                static_cast<int16_t>(std::trunc(values[i + 100])));
    }
  }
  // The braces above have already destroyed the read's buffer, so a block still outstanding here
  // would be a leak.
  EXPECT_EQ(ctx.pool().outstanding(), 0u);

  // A scalar source stays broadcast: one converted element for the region.
  auto value = Scalar<ScalarKind::I8>::create(-3, std::vector<uint64_t>{3, 4}, {});
  ASSERT_TRUE(value.has_value());
  const ArrayRef from_scalar = cast_of(new_array(*std::move(value)), ScalarKind::F64);
  const Region all = {{0, 3}, {0, 4}};
  ReadContext fresh;
  Result<StridedBuf> broadcast = from_scalar.read(all, fresh, nullptr);
  ASSERT_TRUE(broadcast.has_value());
  EXPECT_EQ(broadcast->strides().span()[0], 0);
  EXPECT_EQ(broadcast->strides().span()[1], 0);
  // Eight bytes is a single f64. A dense 3 by 4 result would need 96.
  EXPECT_EQ(broadcast->pooled_block()->capacity(), 8u);
  const uint64_t corner[] = {2, 3};
  EXPECT_EQ(testing::item_at<double>(*broadcast, corner), -3.0);

  // An unaligned field of a packed struct, into a pooled caller buffer that
  // starts at an offset.
  Result<Dtype> packed = make_struct_dtype(
      {{"a", 0, scalar(ScalarKind::U8)}, {"b", 1, scalar(ScalarKind::F64)}}, {}, 9, 1);
  ASSERT_TRUE(packed.has_value());
  std::vector<std::byte> records(9 * 20);
  for (uint64_t k = 0; k < 20; ++k) {
    const double b = 1.5 * static_cast<double>(k);
    std::memcpy(records.data() + 9 * k + 1, &b, 8);
  }
  Result<ArrayRef> field = sub_dtype_array(plain_over(records, {20}, {9}, *packed), "b");
  ASSERT_TRUE(field.has_value());
  const ArrayRef to_f32 = cast_of(*field, ScalarKind::F32);
  const int64_t dense[] = {4};
  // The 20 f32 results take 80 bytes from offset 16 and so end at byte 96, within the 100
  // requested.
  StridedBuf out = StridedBuf::owned_pooled(buf_pool_get(ctx.pool(), 100, 4), 16, dense);
  const Region twenty = {{0, 20}};
  Result<StridedBuf> into = to_f32.read(twenty, ctx, &out);
  ASSERT_TRUE(into.has_value());
  // The result must start at the caller's offset in the caller's own block, which shows that no
  // other buffer was substituted.
  EXPECT_EQ(into->data().data(), out.pooled_block()->data() + 16);
  for (uint64_t k = 0; k < 20; ++k) {
    const uint64_t index[] = {k};
    // Multiples of 1.5 up to 28.5 are exact in f32, so exact equality is the right test.
    EXPECT_EQ(testing::item_at<float>(*into, index), 1.5f * static_cast<float>(k));
  }
}

}  // namespace
}  // namespace voq
