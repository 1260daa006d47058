/*
 * Compares the shape, layout hint, read results and errors of permuted views with hand-worked
 * values. The input arrays hold their own row-major index as elements, and a log of requested
 * regions shows what the view asked of its input.
 */
#include "ops/shape_ops/permute_dims.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"

namespace voq::testing {
namespace {

TEST(PermuteDims, ShapesAndErrors) {
  // Each case gives input shape, dims, expected shape and expected message, null meaning success.
  // The last list has both an entry out of range and a repeated one; the earlier entry decides the
  // error.
  const DimListCase cases[] = {
      {{2, 3, 4}, {2, 0, 1}, {4, 2, 3}, nullptr},
      {{}, {}, {}, nullptr},
      {{2, 3, 4}, {0, 1}, {}, "dims length 2 does not match array ndim 3"},
      {{2, 3}, {}, {}, "dims length 0 does not match array ndim 2"},
      {{2, 3, 4}, {1, 0, 1}, {}, "duplicate dim 1 in dims [1, 0, 1]"},
      {{2, 3, 4}, {3, 0, 0}, {}, "dim 3 out of bounds for array of ndim 3"},
  };
  expect_dim_list_cases(cases, PermuteDims::create);
}

TEST(PermuteDims, HintFollowsThePermutation) {
  const LayoutHint in =
      make_layout_hint(std::vector<uint32_t>{64, 8, 1}, Bitmap(0b001, 3),
                       std::vector<uint16_t>{10, 20, 30}, std::vector<uint8_t>{0, 1, 2}, 8.0f);
  PermuteDims view = *PermuteDims::create(counting_array({64, 8, 1}, 3, in).array, U64s{2, 0, 1});
  const LayoutHint& hint = view.params().hint;
  EXPECT_EQ(hint.block_shape, (BlockShape{1, 64, 8}));
  // The flag of input dimension 0 moves to bit 1, where that dimension now stands.
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b010, 3));
  EXPECT_EQ(hint.dim_weights, (DimWeights{30, 10, 20}));
  EXPECT_EQ(hint.dim_order, (DimList{1, 2, 0}));
  // This order lists dimensions by ascending weight: 10 at index 1, 20 at 2, 30 at 0.
  EXPECT_EQ(hint.weight_order, (DimList{1, 2, 0}));
  EXPECT_EQ(view.params().flags, 0);
  EXPECT_EQ(U64s(view.inverse().begin(), view.inverse().end()), (U64s{1, 2, 0}));
}

TEST(PermuteDims, ReadsTheInputRegionInItsOwnOrder) {
  testing::LoggedArray a = counting_array({2, 3, 4});
  PermuteDims view = *PermuteDims::create(a.array, U64s{2, 0, 1});  // (4, 2, 3)
  // view[i, j, k] = a[j, k, i] = 12 j + 4 k + i.
  EXPECT_EQ(read_both_ways(view, Region{{1, 3}, {1, 2}, {0, 2}}), (U32s{13, 17, 14, 18}));
  ASSERT_FALSE(a.log->regions.empty());
  // The input sees j, k, i order: the range 1..3 given first for i arrives last.
  EXPECT_EQ(a.log->regions[0], (Region{{1, 2}, {0, 2}, {1, 3}}));

  ReadContext ctx;
  StridedBuf answer = *view.read(Region{{1, 3}, {1, 2}, {0, 2}}, ctx, nullptr);
  EXPECT_EQ(answer.strides(), (StridedBuf::StrideList{4, 16, 8}));
  // Output dimension 2 shows input dimension 1, so the message names the input's index and size.
  EXPECT_EQ(view.read(Region{{0, 4}, {0, 2}, {0, 4}}, ctx, nullptr).error().message(),
            "Index range 0..4 out of bounds for shape dimension 1 with size 3");
}

}  // namespace
}  // namespace voq::testing
