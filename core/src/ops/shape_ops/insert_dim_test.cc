/*
 * Pins down how a view with added dimensions of extent 1 maps shapes, hints, flags and regions
 * onto its input. A table covers creation and its errors, one worked hint covers the renumbering,
 * and logged inputs show which regions a read passes on. Reads that are empty or refused must
 * leave that log untouched.
 */
#include "ops/shape_ops/insert_dim.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"

namespace voq::testing {
namespace {

TEST(InsertDim, ShapesAndErrors) {
  // Repeated gaps are allowed: {0, 0} lands at 0 and 1. Seven zeros are each a valid gap, so the
  // last row can only fail on the total of 2 + 7 = 9.
  const DimListCase cases[] = {
      {{2, 3}, {2, 0}, {1, 2, 3, 1}, nullptr},
      {{2, 3}, {0, 0}, {1, 1, 2, 3}, nullptr},
      {{2, 3}, {1}, {2, 1, 3}, nullptr},
      {{2, 3}, {}, {2, 3}, nullptr},
      {{}, {0, 0}, {1, 1}, nullptr},
      {{2, 3}, {3}, {}, "dim 3 out of bounds for array of ndim 2 (gap indices must be in 0..=2)"},
      {{2, 3}, {0, 0, 0, 0, 0, 0, 0}, {}, "Too many dimensions: 9 (max=8)"},
  };
  expect_dim_list_cases(cases, [](ArrayRef input, std::span<const uint64_t> positions) {
    return InsertDim::create(std::move(input), positions);
  });
  // The single-position overload goes through the same check: 2 lies above the ndim of 1.
  EXPECT_EQ(InsertDim::create(counting_array({2}).array, 2).error().kind(),
            ErrorKind::InvalidShapeOperation);
}

TEST(InsertDim, HintGainsUnpinnedWeightlessDims) {
  const LayoutHint in =
      make_layout_hint(std::vector<uint32_t>{2, 3}, Bitmap(0b11, 2), std::vector<uint16_t>{500, 7},
                       std::vector<uint8_t>{1, 0}, 3.0f);
  testing::LoggedArray a = counting_array({2, 3}, 0, in);
  InsertDim view = *InsertDim::create(a.array, U64s{2, 0});
  const LayoutHint& hint = view.params().hint;
  EXPECT_EQ(hint.block_shape, (BlockShape{1, 2, 3, 1}));
  // Input bits 0 and 1 move to 1 and 2, and the new dimensions 0 and 3 get clear bits.
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b0110, 4));
  EXPECT_EQ(hint.dim_weights, (DimWeights{0, 500, 7, 0}));
  // Input list (1, 0) renumbered to (2, 1); the new dims 0 and 3 go in place.
  EXPECT_EQ(hint.dim_order, (DimList{0, 2, 1, 3}));
  // The weights in ascending order are 0, 0, 7, 500, and the tie goes to the lower dimension.
  EXPECT_EQ(hint.weight_order, (DimList{0, 3, 2, 1}));
  EXPECT_EQ(hint.total_weight, 3.0f);
  EXPECT_EQ(U64s(view.dim_map().begin(), view.dim_map().end()), (U64s{1, 2}));
}

TEST(InsertDim, PassesTheInMemoryFlagOnAndClearsBitOne) {
  for (uint8_t flags : {0, 1, 2, 3}) {
    ArrayRef view = new_array(*InsertDim::create(counting_array({3}, flags).array, 0));
    // Flags 0, 1, 2, 3 give 0, 0, 2, 2: the bit of value 2 passes through and the bit of value 1
    // is dropped.
    EXPECT_EQ(view.meta().params.flags, flags & 2);
    EXPECT_EQ(view.describe().inputs.size(), 1u);
    EXPECT_EQ(view.as_storage().describe().name, "InsertDim");
  }
}

TEST(InsertDim, ReadsTheInputWithoutCopying) {
  testing::LoggedArray a = counting_array({2, 3});
  InsertDim view = *InsertDim::create(a.array, U64s{0, 2});  // (1, 2, 3, 1)
  const Region region{{0, 1}, {1, 2}, {0, 3}, {0, 1}};
  // Row 1 of the 2 by 3 input starts at element 1 * 3 = 3.
  EXPECT_EQ(read_both_ways(view, region), (U32s{3, 4, 5}));
  ASSERT_EQ(a.log->regions.size(), 2u);
  EXPECT_EQ(a.log->regions[0], (Region{{1, 2}, {0, 3}}));

  // Without a buffer the input's answer comes back with stride 0 for the new
  // dims; with one, the input wrote into it directly (the log shows one read
  // per call and no copy happens in the view).
  ReadContext ctx;
  StridedBuf answer = *view.read(region, ctx, nullptr);
  // Elements take 4 bytes, so a row of three is 3 * 4 = 12 bytes long.
  EXPECT_EQ(answer.strides(), (StridedBuf::StrideList{0, 12, 4, 0}));

  a.log->regions.clear();
  const Region empty{{0, 1}, {1, 1}, {0, 3}, {0, 1}};
  StridedBuf nothing = *view.read(empty, ctx, nullptr);
  EXPECT_EQ(nothing.ndim(), 4u);
  EXPECT_TRUE(a.log->regions.empty());
}

TEST(InsertDim, ReadErrors) {
  testing::LoggedArray a = counting_array({3});
  InsertDim view = *InsertDim::create(a.array, 1);  // (3, 1)
  ReadContext ctx;
  EXPECT_EQ(view.read(Region{{0, 3}}, ctx, nullptr).error().message(),
            "Index has different number of dimensions 1 than shape 2");
  // The range on the added dimension is dropped before the input sees it, so the view itself has
  // to refuse it.
  EXPECT_EQ(view.read(Region{{0, 3}, {0, 2}}, ctx, nullptr).error().message(),
            "Index range 0..2 out of bounds for shape dimension 1 with size 1");
  std::vector<uint32_t> values(3);
  // The buffer has room for all three values, which leaves the stride count as the only reason to
  // refuse it.
  StridedBuf one_dim = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)),
                                                   std::vector<int64_t>{4});
  EXPECT_EQ(view.read(Region{{0, 3}, {0, 1}}, ctx, &one_dim).error().message(),
            "out buffer has 1 strides but array has 2 dimensions");
  EXPECT_TRUE(a.log->regions.empty());
}

}  // namespace
}  // namespace voq::testing
