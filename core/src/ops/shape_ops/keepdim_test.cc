/*
 * Checks that a reduced array gets its extent-1 dimensions back at the indices they had in the
 * input, by comparing shapes, error messages and values read through the resulting view. The
 * arrays are built directly in their reduced shape, so no reduction runs here.
 */
#include "ops/shape_ops/keepdim.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"

namespace voq::testing {
namespace {

U64s shape_of(const ArrayRef& array) {
  return U64s(array.meta().shape.begin(), array.meta().shape.end());
}

TEST(Keepdim, PutsEachReducedDimBackWhereItWas) {
  // A (2, 3, 4) input reduced over dim 1 is (2, 4).
  EXPECT_EQ(shape_of(*keepdim_reinsert_dim(counting_array({2, 4}).array, 1)), (U64s{2, 1, 4}));
  EXPECT_EQ(shape_of(*keepdim_reinsert_dim(counting_array({3, 4}).array, 0)), (U64s{1, 3, 4}));
  EXPECT_EQ(shape_of(*keepdim_reinsert_dim(counting_array({2, 3}).array, 2)), (U64s{2, 3, 1}));
  EXPECT_EQ(shape_of(*keepdim_reinsert_dim(counting_array({}).array, 0)), (U64s{1}));

  // Reduced over dims (0, 2), in either order, or with one named twice.
  for (U64s dims : {U64s{0, 2}, U64s{2, 0}, U64s{2, 0, 2}}) {
    EXPECT_EQ(shape_of(*keepdim_reinsert_dims(counting_array({3}).array, dims)), (U64s{1, 3, 1}));
  }
  EXPECT_EQ(shape_of(*keepdim_reinsert_dims(counting_array({3, 5}).array, U64s{})), (U64s{3, 5}));
  // Sorted, the dims are 0, 1, 3 and become gaps 0, 0, 1: two new dimensions go before the 5 and
  // one after it.
  EXPECT_EQ(shape_of(*keepdim_reinsert_dims(counting_array({5}).array, U64s{1, 3, 0})),
            (U64s{1, 1, 5, 1}));
}

TEST(Keepdim, Errors) {
  testing::LoggedArray full = counting_array({1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(keepdim_reinsert_dim(full.array, 0).error().message(),
            "Too many dimensions: 9 (max=8)");
  // The failed call took its own reference by value and has dropped it, leaving `full` as the sole
  // owner.
  EXPECT_EQ(full.array.use_count(), 1);
  EXPECT_EQ(keepdim_reinsert_dim(counting_array({2}).array, 2).error().message(),
            "dim 2 out of bounds for array of ndim 1 (gap indices must be in 0..=1)");
}

TEST(Keepdim, ReadsWriteTheReducedValuesStraightIntoTheCallerBuffer) {
  testing::LoggedArray reduced = counting_array({2, 4});
  ArrayRef kept = *keepdim_reinsert_dim(reduced.array, 1);  // (2, 1, 4)
  // Element (i, 0, k) is 4 i + k, so rows 0..2 and columns 1..3 give 1, 2, 5, 6.
  EXPECT_EQ(testing::read_both_ways(kept, Region{{0, 2}, {0, 1}, {1, 3}}),
            (std::vector<uint32_t>{1, 2, 5, 6}));
}

}  // namespace
}  // namespace voq::testing
