/*
 * Checks the repeat view from four sides: the values it returns, the input regions it asks for,
 * the inputs it refuses and the layout hint it derives. The value tests compare a view against a
 * map from output position back to input position, which divides the index along the repeated
 * dimension by the repeat count. The region tests rely on the input's log of reads, so what that
 * log holds when a read starts matters.
 */
#include "ops/shape_ops/repeat.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "storage/scalar.h"

namespace voq::testing {
namespace {

TEST(Repeat, ReadsEqualTheRepeatedInput) {
  check_random_views(112, 150, 1, 4, [](std::mt19937_64& rng, const IndexedInput& input) {
    const size_t dim = rng() % input.shape.size();
    // Zero is drawn too. Such a view has no elements, so the division by `repeats` below has no
    // position to be applied to.
    const uint64_t repeats = rng() % 5;
    return ViewCase{new_array(built(Repeat::create(*input.array, repeats, dim))),
                    [=](const std::vector<uint64_t>& p) {
                      std::vector<uint64_t> q = p;
                      q[dim] = p[dim] / repeats;
                      return q;
                    }};
  });
}

TEST(Repeat, ReadsTheCoveringInputRegionOnce) {
  // 3 repeats of (a, b, c): a a a b b b c c c.
  struct Case {
    Range range;
    Range read;
  };
  // The expected read runs from begin / 3 to (end - 1) / 3 + 1: for {2, 7} that is 0 to 6 / 3 + 1
  // = 3, for {4, 5} it is 1 to 2.
  for (const Case& c : std::vector<Case>{{{2, 7}, {0, 3}},  // a, b b b, c
                                         {{4, 5}, {1, 2}},  // b alone
                                         {{3, 9}, {1, 3}},  // whole runs only
                                         {{0, 8}, {0, 3}}}) {
    const IndexedInput input({3, 2}, InputLayout::Memory);
    const ArrayRef view = new_array(built(Repeat::create(*input.array, 3, 0)));
    const auto map = [](const std::vector<uint64_t>& p) {
      return std::vector<uint64_t>{p[0] / 3, p[1]};
    };
    for (Destination destination : {Destination::None, Destination::ColumnMajor}) {
      // The log gathers across reads of the same input, so it is emptied for each destination;
      // otherwise the second pass would find two entries and fail the comparison.
      input.log->regions.clear();
      expect_view_region(view, input, region_of({c.range, {0, 2}}), map, destination);
      EXPECT_EQ(input.log->regions, (std::vector<Region>{region_of({c.read, {0, 2}})}));
    }
  }
}

TEST(Repeat, EmptyRegionsReadNothing) {
  const IndexedInput input({3, 2}, InputLayout::Memory);
  ReadContext ctx;
  const ArrayRef none = new_array(built(Repeat::create(*input.array, 0, 1)));
  EXPECT_EQ(none.meta().shape, (Dims{3, 0}));
  ASSERT_TRUE(none.read(region_of({{0, 3}, {0, 0}}), ctx, nullptr).has_value());
  const ArrayRef twice = new_array(built(Repeat::create(*input.array, 2, 1)));
  // Here the empty range is along the dimension that is not repeated, while the repeated one is
  // asked for in part.
  ASSERT_TRUE(twice.read(region_of({{1, 1}, {0, 4}}), ctx, nullptr).has_value());
  EXPECT_TRUE(input.log->regions.empty());
}

TEST(Repeat, RefusesWhatItCannotBuildAndReleasesTheInput) {
  // The last two cases overflow at different steps: 2^62 * 4 is 2^64, too large for the extent
  // itself, while 2^32 * 2 = 2^33 fits and only the product 2^33 * 2^31 = 2^64 does not.
  const std::vector<MultipliedRefusal> cases = {
      {u8_scalar({1, 1, 1, 1, 1, 1, 1, 1}), 2, 0,
       "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during "
       "reads)"},
      {u8_scalar({2, 3}), 2, 2, "repeat dim 2 is out of bounds for array with ndim 2"},
      {u8_scalar({uint64_t{1} << 62}), 4, 0,
       "repeat overflow: shape[0] (4611686018427387904) * repeats (4) exceeds u64"},
      {u8_scalar({uint64_t{1} << 32, uint64_t{1} << 31}), 2, 0,
       "shape has overflowed u64 product with itemsize 1: [8589934592, 2147483648]"},
  };
  expect_multiplied_refusals(cases, Repeat::create);
}

TEST(Repeat, GrowsTheBlockExtentWithTheRepeats) {
  const IndexedInput input({10, 4}, InputLayout::Memory);
  const LayoutHint in =
      make_layout_hint(std::vector<uint32_t>{16, 2}, Bitmap(0b01, 2),
                       std::vector<uint16_t>{100, 200}, std::vector<uint8_t>{1, 0}, 3.0f);
  const ArrayRef source = hinted_source(input, in);

  struct Case {
    uint64_t repeats;
    uint64_t dim;
    std::vector<uint32_t> block;
  };
  // Only the repeated dimension's block extent may change. With repeats 0 both 16 * 0 and the new
  // extent are 0, which is raised to 1.
  for (const Case& c : std::vector<Case>{
           {3, 0, {30, 2}},  // 16 * 3 capped by the new extent 30
           {2, 1, {16, 4}},
           {100, 1, {16, 200}},
           {uint64_t{1} << 40, 1, {16, 4294967295}},  // saturated at 32 bits
           {0, 0, {1, 2}},                            // at least 1
       }) {
    const ArrayRef view = new_array(built(Repeat::create(source, c.repeats, c.dim)));
    const LayoutHint& hint = view.meta().params.hint;
    EXPECT_EQ(std::vector<uint32_t>(hint.block_shape.begin(), hint.block_shape.end()), c.block);
    EXPECT_EQ(hint.fixed_dims, in.fixed_dims);
    EXPECT_EQ(hint.dim_weights, in.dim_weights);
    EXPECT_EQ(hint.weight_order, in.weight_order);
    EXPECT_EQ(hint.dim_order, in.dim_order);
    EXPECT_EQ(hint.total_weight, in.total_weight);
    EXPECT_EQ(view.meta().params.shared, source.meta().params.shared);
    EXPECT_EQ(view.meta().params.flags, 0);
  }
}

TEST(Repeat, NeverWritesOutsideACallersBuffer) {
  const IndexedInput input({3}, InputLayout::Memory);
  const ArrayRef view = new_array(built(Repeat::create(*input.array, 4, 0)));
  // Range 1 to 7 holds six elements; at a stride of 8 bytes the sixth starts at byte 40, just
  // where the 5 * 8 byte buffer ends.
  const int64_t strides[] = {8};
  const Region regions[] = {region_of({{1, 7}})};
  expect_short_out_refused(view, input, 5 * 8, strides, regions);
}

}  // namespace
}  // namespace voq::testing
