/*
 * Checks the two extent heuristics against results worked out by hand, so a change in rounding or
 * in the order of steps shows up as a different number. The tables run each case through
 * `derive_block_shape` or `scale_block_shape` and compare the whole shape, since the extent given
 * to one dimension decides the budget left for the next. The last test goes through
 * `block_shape_from_dims`, which turns byte sizes into items before it scales. Malformed arguments
 * are expected to throw `InternalError`.
 */
#include "storage/block_shape.h"

#include <gtest/gtest.h>

#include <vector>

namespace voq {
namespace {

// Frees every dimension with a start extent of 1, so the step comes from the room and the array
// extent alone.
BlockShape derive_free(std::vector<uint64_t> shape, uint64_t budget) {
  std::vector<uint32_t> start(shape.size(), 1);
  // A plain array, because `std::vector<bool>` has no contiguous bools for a span to refer to.
  const bool free[NDIM_MAX] = {true, true, true, true, true, true, true, true};
  return derive_block_shape(start, std::span<const bool>(free, shape.size()), budget, shape);
}

TEST(DeriveBlockShape, WorkedResults) {
  struct Case {
    std::vector<uint64_t> shape;
    uint64_t budget;
    BlockShape expected;
  };
  // For {100, 100, 100} the last dimension is taken whole, which leaves room 4096 / 100 = 40. The
  // step is then bit_ceil(40 / 16 + 1) = 4. Extent 40 overruns by 20, more than 100 / 8 = 12, but
  // 36 overruns by 8 and is taken. Dimension 0 has room 4096 / 3600 = 1.
  const Case cases[] = {
      {{1000000}, 4096, {4096}},
      {{1000, 1000}, 8192, {8, 1000}},
      {{100, 100, 100}, 4096, {1, 36, 100}},
      {{300, 300}, 4096, {13, 300}},
      {{100000, 3}, 8192, {2560, 3}},
      {{10000}, 8192, {5120}},
      {{9000}, 8192, {3072}},
      {{7, 9, 2000}, 8192, {1, 3, 2000}},
      {{10, 10}, 4096, {10, 10}},            // whole extents are taken without any step
      {{5, 0, 1, 50}, 4096, {5, 1, 1, 50}},  // extents 0 and 1 use no budget
      {{}, 4096, {}},
      {{1000, 1000}, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_free(c.shape, c.budget), c.expected) << format("{} / {}", c.shape, c.budget);
  }
}

TEST(DeriveBlockShape, PinnedExtentsComeBackAsGivenAndShareTheBudget) {
  const bool free[] = {false, true};
  const std::vector<uint64_t> shape = {1000, 1000};
  // The pinned 10 leaves room 8192 / 10 = 819 and a step of 64. From 768 down to 576 the overrun
  // exceeds 1000 / 8 = 125; 512 overruns by only 24.
  EXPECT_EQ(derive_block_shape(std::vector<uint32_t>{10, 1}, free, 8192, shape),
            (BlockShape{10, 512}));
  // The pinned extents take more than the whole budget: free extents get 1.
  EXPECT_EQ(derive_block_shape(std::vector<uint32_t>{9000, 1}, free, 8192, shape),
            (BlockShape{9000, 1}));
  // A pinned 0, or pinned extents whose product passes 64 bits, leave no
  // budget; nothing divides by zero.
  EXPECT_EQ(derive_block_shape(std::vector<uint32_t>{0, 1}, free, 8192, shape), (BlockShape{0, 1}));
  const bool three[] = {false, false, true};
  // Above the 2^30 cap, which binds derived extents only: a pinned extent is copied without
  // passing through `derive_extent`.
  const uint32_t big = uint32_t{1} << 31;
  EXPECT_EQ(derive_block_shape(std::vector<uint32_t>{big, big, 1}, three, 8192,
                               std::vector<uint64_t>{uint64_t{1} << 40, uint64_t{1} << 40, 100}),
            (BlockShape{big, big, 1}));
}

TEST(DeriveBlockShape, DerivedExtentsStayWithin2To30) {
  const uint64_t huge = uint64_t{1} << 50;
  // The step factor is capped at 2^20, and 1024 such steps make 2^30, which divides 2^50 without
  // overrun.
  EXPECT_EQ(derive_free({huge}, ~uint64_t{0}), (BlockShape{uint32_t{1} << 30}));
}

TEST(DeriveBlockShape, MalformedArgumentsAreInternal) {
  const bool free[] = {true, true};
  // First a start list shorter than the shape, then a free start extent of 0, which would be a
  // divisor.
  EXPECT_THROW(derive_block_shape(std::vector<uint32_t>{1}, free, 10, std::vector<uint64_t>{4, 4}),
               InternalError);
  EXPECT_THROW(
      derive_block_shape(std::vector<uint32_t>{0, 1}, free, 10, std::vector<uint64_t>{4, 4}),
      InternalError);
}

TEST(ScaleBlockShape, WorkedResults) {
  struct Case {
    std::vector<uint64_t> block, region, array;
    uint64_t min, max;
    std::vector<uint16_t> weights;
    std::vector<uint8_t> order;
    std::vector<uint64_t> expected;
  };
  const std::vector<uint64_t> big = {1000, 1000};
  // Weights change the limit for growth. {16, 16} has 256 items: with weight 0, dimension 1 may
  // grow by 4096 / 256 = 16 to 256. With weight 30000 the limit is 2 x 16384, so the factor is 63,
  // the region's extent in blocks rounded up, and 1008 is cut to 1000.
  const Case cases[] = {
      {{8, 1000}, big, big, 8192, 32768, {0, 0}, {0, 1}, {8, 1000}},
      {{1000, 1000}, big, big, 8192, 32768, {0, 0}, {0, 1}, {32, 1000}},
      // The region is smaller than the block: one piece, widened to the array.
      {{8, 1000}, {20, 300}, big, 8192, 32768, {0, 0}, {0, 1}, {1000, 1000}},
      {{8, 1000}, big, big, 8192, 32768, {65535, 0}, {1, 0}, {64, 1000}},
      {{1}, {100000}, {100000}, 4096, 16384, {0}, {0}, {4096}},
      {{16, 16}, big, big, 4096, 16384, {0, 0}, {0, 1}, {16, 256}},
      {{16, 16}, big, big, 4096, 16384, {0, 30000}, {0, 1}, {16, 1000}},
      // An extent of 0 is raised to 1 first.
      {{0, 4}, {10, 4}, {10, 4}, 4, 4, {0, 0}, {0, 1}, {1, 4}},
      // The rest alone exceeds `max`: the lightest dimension drops to 1 and
      // the next one is cut.
      {{4, 1000}, {10, 1000}, {10, 1000}, 1, 100, {0, 0}, {0, 1}, {1, 100}},
      // An empty dimension list changes nothing, not even a 0.
      {{0, 5000}, {10, 10}, {10, 10}, 1, 1, {0, 0}, {}, {0, 5000}},
  };
  for (const Case& c : cases) {
    // A copy, since the scaling works in place and the case is still needed for the failure
    // message.
    std::vector<uint64_t> block = c.block;
    scale_block_shape(block, c.region, c.array, c.min, c.max, c.weights, c.order);
    EXPECT_EQ(block, c.expected) << format("block {} region {}", c.block, c.region);
  }
}

TEST(ScaleBlockShape, MalformedArgumentsAreInternal) {
  std::vector<uint64_t> block = {1, 1};
  const std::vector<uint64_t> ext = {4, 4};
  const std::vector<uint16_t> weights = {0, 0};
  EXPECT_THROW(scale_block_shape(block, ext, std::vector<uint64_t>{4}, 1, 1, weights,
                                 std::vector<uint8_t>{0, 1}),
               InternalError);
  // Dimension 2 does not exist in a 2-d block.
  EXPECT_THROW(scale_block_shape(block, ext, ext, 1, 1, weights, std::vector<uint8_t>{0, 2}),
               InternalError);
  // Nine entries exceed NDIM_MAX, although each names a valid dimension.
  EXPECT_THROW(scale_block_shape(block, ext, ext, 1, 1, weights, std::vector<uint8_t>(9, 0)),
               InternalError);
}

TEST(BlockShapeFromDims, ScalesTheHintBlockShapeToTheReadSizeInItems) {
  // The read sizes are bytes. At itemsize 1 they are 32768 and 131072 items, so the 8000-item
  // block grows along dimension 0 by 32768 / 8000 = 4, giving 32.
  const SharedParams shared{ReadSize{32768, 131072}, 32768, default_codec_config()};
  const LayoutHint hint =
      make_layout_hint(std::vector<uint32_t>{8, 1000}, Bitmap(0, 2), std::vector<uint16_t>{0, 0},
                       std::vector<uint8_t>{0, 1}, 1.0f);
  const std::vector<uint64_t> big = {1000, 1000};
  // f32: budgets of 8192 and 32768 items.
  EXPECT_EQ(block_shape_from_dims(shared, hint, big, big, 4), (Dims{8, 1000}));
  // The region covers only part of the array along dimension 0.
  EXPECT_EQ(block_shape_from_dims(shared, hint, std::vector<uint64_t>{500, 1000}, big, 1),
            (Dims{32, 1000}));
  EXPECT_THROW(block_shape_from_dims(shared, hint, big, big, 0), InternalError);
  EXPECT_THROW(block_shape_from_dims(shared, hint, std::vector<uint64_t>{1, 1, 1}, big, 4),
               InternalError);
  // The rank limit is checked before the hint's own size, so nine dimensions produce this message
  // and not the assertion's.
  try {
    block_shape_from_dims(shared, hint, std::vector<uint64_t>(9, 1), big, 4);
    ADD_FAILURE();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "Too many dimensions: 9 (max=8)");
  }
}

}  // namespace
}  // namespace voq
