/*
 * Checks stride lists and the n-d range iterator that carries stride offsets along with its index.
 * The iterator is built from a begin, an end and one stride list per tracked offset, then drained
 * with next() until it returns nothing. The offsets it reports are compared with a separately
 * computed sum of index times stride.
 */
#include "util/iter/strides.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/iter/nd.h"

namespace voq {
namespace {

TEST(Strides, OffsetAndRowMajor) {
  const Dims shape{2, 3, 4};
  EXPECT_EQ(row_major_strides(shape), (Strides{12, 4, 1}));
  // The second argument becomes the innermost stride, so 8 gives 8, then 4 * 8 = 32, then 3 * 32 =
  // 96.
  EXPECT_EQ(row_major_strides(shape, 8), (Strides{96, 32, 8}));
  EXPECT_EQ(row_major_strides(Dims{}), Strides{});
  EXPECT_EQ(strides_offset(Strides{12, -4, 1}, Dims{1, 2, 3}), 12 - 8 + 3);
  EXPECT_THROW(Strides::from(std::vector<int64_t>(9, 1)), InternalError);
  Strides full = Strides::with_len(NDIM_MAX);
  EXPECT_THROW(full.push_back(1), InternalError);
}

// Offsets follow the index exactly, also with negative strides: each wrap
// brings the inner offsets back to the start of the row.
TEST(StridesExtension, OffsetsTrackTheIndexWithNegativeStrides) {
  const Dims begin{1, 0, 2};
  const Dims end{3, 3, 4};
  const Strides a{-100, 10, -1};
  const Strides b{7, 0, 3};
  auto it = make_nd_range_iter(begin.span(), end.span(), StridesExtension<2>({a, b}));
  size_t count = 0;
  while (auto item = it.next()) {
    // The index is absolute but the offsets count from `begin`, so `begin` comes off first: index
    // {1, 0, 2} must give offset 0 for both lists.
    Dims rel = item->index;
    for (size_t d = 0; d < rel.size(); ++d) rel[d] -= begin[d];
    EXPECT_EQ(item->state[0], strides_offset(a, rel));
    EXPECT_EQ(item->state[1], strides_offset(b, rel));
    if (rel[2] == 0 && rel[1] == 0) {
      EXPECT_EQ(item->state[0], -100 * static_cast<int64_t>(rel[0]));
    }
    ++count;
  }
  EXPECT_EQ(count, 2u * 3u * 2u);
  EXPECT_FALSE(it.next().has_value());
}

TEST(NdRangeIter, ZeroDimsYieldsOneItemAndEmptyExtentNone) {
  const Dims none{};
  auto zero_d = make_nd_range_iter(none.span(), none.span(), StridesExtension<1>({Strides{}}));
  auto item = zero_d.next();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->index.empty());
  EXPECT_EQ(item->state[0], 0);
  EXPECT_FALSE(zero_d.next().has_value());

  const Dims begin{0, 5};
  // Dimension 1 runs from 5 to 5, so nothing is visited although dimension 0 has four positions.
  const Dims end{4, 5};
  auto empty = make_nd_range_iter(begin.span(), end.span(), StridesExtension<1>({Strides{1, 1}}));
  EXPECT_FALSE(empty.next().has_value());
}

TEST(NdRangeIter, InvariantViolationsAreInternalErrors) {
  const Dims two{1, 2};
  const Dims three{1, 2, 3};
  const Dims reversed{0, 1};
  auto strides2 = [] { return StridesExtension<1>({Strides{1, 1}}); };
  EXPECT_THROW(make_nd_range_iter(two.span(), three.span(), strides2()), InternalError);
  EXPECT_THROW(make_nd_range_iter(two.span(), reversed.span(), strides2()), InternalError);
  EXPECT_THROW(make_nd_range_iter(three.span(), three.span(), StridesExtension<1>({Strides{1, 1}})),
               InternalError);
}

}  // namespace
}  // namespace voq
