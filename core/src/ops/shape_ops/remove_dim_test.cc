/*
 * Checks views that drop extent-1 dimensions: their shapes, errors, layout hint, flags and reads.
 * The inputs hold their own row-major index as elements and log the regions they are asked for, so
 * both the values and the translated request can be compared with hand-worked ones.
 */
#include "ops/shape_ops/remove_dim.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"

namespace voq::testing {
namespace {

TEST(RemoveDim, ShapesAndErrors) {
  // The valid cases cover dims out of order, an empty list that keeps the shape, and removal of
  // the sole dimension, which leaves a view with none.
  const DimListCase cases[] = {
      {{1, 4, 1, 5}, {2, 0}, {4, 5}, nullptr},
      {{1, 3}, {}, {1, 3}, nullptr},
      {{1}, {0}, {}, nullptr},
      {{1, 3}, {5}, {}, "dim 5 out of bounds for array of ndim 2 (dim indices must be in 0..2)"},
      {{1, 3}, {0, 0}, {}, "duplicate dim 0"},
      {{1, 3}, {1}, {}, "cannot remove dim 1 with size 3 (only size-1 dims can be removed)"},
      // Each dim is checked fully before the next one.
      {{3, 1}, {0, 0}, {}, "cannot remove dim 0 with size 3 (only size-1 dims can be removed)"},
  };
  expect_dim_list_cases(cases, RemoveDim::create);
}

TEST(RemoveDim, HintKeepsTheRemainingDims) {
  const LayoutHint in = make_layout_hint(std::vector<uint32_t>{1, 4, 1, 5}, Bitmap(0b1010, 4),
                                         std::vector<uint16_t>{9, 300, 8, 20},
                                         std::vector<uint8_t>{3, 2, 1, 0}, 2.0f);
  RemoveDim view = *RemoveDim::create(counting_array({1, 4, 1, 5}, 3, in).array, U64s{2, 0});
  const LayoutHint& hint = view.params().hint;
  EXPECT_EQ(hint.block_shape, (BlockShape{4, 5}));
  // Input bits 1 and 3 close up to output bits 0 and 1.
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b11, 2));
  EXPECT_EQ(hint.dim_weights, (DimWeights{300, 20}));
  EXPECT_EQ(hint.dim_order, (DimList{1, 0}));
  // Ascending by weight, so the 20 at index 1 comes before the 300 at index 0.
  EXPECT_EQ(hint.weight_order, (DimList{1, 0}));
  EXPECT_EQ(hint.total_weight, 2.0f);
  // The input is built with flags 3; the view clears the bit of value 1 and keeps the one of value
  // 2.
  EXPECT_EQ(view.params().flags, 2);
  EXPECT_EQ(U64s(view.dim_map().begin(), view.dim_map().end()), (U64s{1, 3}));
}

TEST(RemoveDim, ReadsTheInputWithIndexZeroForRemovedDims) {
  testing::LoggedArray a = counting_array({1, 4, 1, 5});
  RemoveDim view = *RemoveDim::create(a.array, U64s{0, 2});  // (4, 5)
  // Element (i, j) of the view is 5 i + j: rows 2 and 3 with columns 3 and 4 give 13, 14, 18, 19.
  EXPECT_EQ(read_both_ways(view, Region{{2, 4}, {3, 5}}), (U32s{13, 14, 18, 19}));
  ASSERT_FALSE(a.log->regions.empty());
  EXPECT_EQ(a.log->regions[0], (Region{{0, 1}, {2, 4}, {0, 1}, {3, 5}}));

  ReadContext ctx;
  StridedBuf answer = *view.read(Region{{2, 4}, {3, 5}}, ctx, nullptr);
  // The input answers an extent of (1, 2, 1, 2) in 4-byte elements; of its strides, those of
  // dimensions 1 and 3 remain.
  EXPECT_EQ(answer.strides(), (StridedBuf::StrideList{8, 4}));

  // The view leaves the range checks to the input, at its own dimension.
  EXPECT_EQ(view.read(Region{{0, 5}, {0, 5}}, ctx, nullptr).error().message(),
            "Index range 0..5 out of bounds for shape dimension 1 with size 4");
  // A wrong number of ranges is caught by the view itself, so this message counts the view's 2
  // dimensions and not the input's 4.
  EXPECT_EQ(view.read(Region{{0, 4}}, ctx, nullptr).error().message(),
            "Index has different number of dimensions 1 than shape 2");
}

}  // namespace
}  // namespace voq::testing
