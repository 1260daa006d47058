/*
 * Exercises the tiled view, which shows its input `repeats` times over along one dimension, from
 * construction through reads to its layout hint. Reads are checked element by element against the
 * input position that the tiled index wraps to. The in-memory inputs also log the regions they are
 * asked for, so tests can pin down how a read is split as well as what it returns. That log
 * belongs to the input and accumulates over every view and read of it.
 */
#include "ops/shape_ops/tile.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "storage/scalar.h"

namespace voq::testing {
namespace {

TEST(Tile, ReadsEqualTheTiledInput) {
  check_random_views(113, 150, 1, 4, [](std::mt19937_64& rng, const IndexedInput& input) {
    const size_t dim = rng() % input.shape.size();
    // 0 to 4 copies, so some views are empty even when the input is not.
    const uint64_t repeats = rng() % 5;
    const uint64_t extent = input.shape[dim];
    return ViewCase{new_array(built(Tile::create(*input.array, repeats, dim))),
                    [=](const std::vector<uint64_t>& p) {
                      std::vector<uint64_t> q = p;
                      // An input extent of 0 never reaches this modulo: the view is then empty,
                      // and the checker returns before calling the map.
                      q[dim] = p[dim] % extent;
                      return q;
                    }};
  });
}

TEST(Tile, ForwardsReadsTwoPiecesOrOneFullRead) {
  // 4 copies of (a, b, c).
  struct Case {
    Range range;
    std::vector<Range> reads;
  };
  // Positions wrap modulo 3: 4..6 becomes 1..3, while 2..4 splits into 2..3 and 0..1. The longer
  // ranges touch every input column, so one read of 0..3 has to serve all their copies.
  for (const Case& c : std::vector<Case>{
           {{4, 6}, {{1, 3}}},          // within the second copy
           {{2, 4}, {{2, 3}, {0, 1}}},  // across one boundary
           {{1, 11}, {{0, 3}}},         // head, two full copies, tail
           {{1, 6}, {{0, 3}}},          // head, one full copy, no tail
           {{0, 12}, {{0, 3}}},
       }) {
    const IndexedInput input({2, 3}, InputLayout::Memory);
    const ArrayRef view = new_array(built(Tile::create(*input.array, 4, 1)));
    const auto map = [](const std::vector<uint64_t>& p) {
      return std::vector<uint64_t>{p[0], p[1] % 3};
    };
    std::vector<Region> reads;
    for (Range r : c.reads) reads.push_back(region_of({{0, 2}, r}));
    for (Destination destination : {Destination::None, Destination::RowMajor}) {
      // Both destinations read through the same input, so the first one's entries would otherwise
      // fail the second comparison.
      input.log->regions.clear();
      expect_view_region(view, input, region_of({{0, 2}, c.range}), map, destination);
      EXPECT_EQ(input.log->regions, reads);
    }
  }
}

TEST(Tile, EmptyRegionsReadNothing) {
  const IndexedInput input({3, 0}, InputLayout::Memory);
  ReadContext ctx;
  for (uint64_t dim : {0, 1}) {
    // Covers both ways to be empty: zero copies of extent 3, and five copies of extent 0.
    const ArrayRef view = new_array(built(Tile::create(*input.array, dim == 0 ? 0 : 5, dim)));
    ASSERT_TRUE(view.read(full_region(view.shape()), ctx, nullptr).has_value());
  }
  EXPECT_TRUE(input.log->regions.empty());
}

TEST(Tile, RefusesWhatItCannotBuildAndReleasesTheInput) {
  // The last two cases overflow at different points: 2^62 * 4 exceeds u64 in the tiled extent
  // itself, whereas 2^32 * 2 fits and only the product with the other extent, 2^31 * 2^33, reaches
  // 2^64.
  const std::vector<MultipliedRefusal> cases = {
      {u8_scalar({1, 1, 1, 1, 1, 1, 1, 1}), 2, 0,
       "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during "
       "reads)"},
      {u8_scalar({2, 3}), 2, 5, "tile dim 5 is out of bounds for array with ndim 2"},
      {u8_scalar({uint64_t{1} << 62}), 4, 0,
       "tile overflow: shape[0] (4611686018427387904) * repeats (4) exceeds u64"},
      {u8_scalar({uint64_t{1} << 31, uint64_t{1} << 32}), 2, 1,
       "shape has overflowed u64 product with itemsize 1: [2147483648, 8589934592]"},
  };
  expect_multiplied_refusals(cases, Tile::create);
}

TEST(Tile, MakesTheTiledDimUnpinnedAndHeaviest) {
  const IndexedInput input({10, 4}, InputLayout::Memory);
  const LayoutHint in =
      make_layout_hint(std::vector<uint32_t>{16, 2}, Bitmap(0b11, 2),
                       std::vector<uint16_t>{100, 200}, std::vector<uint8_t>{0, 1}, 3.0f);
  const ArrayRef source = hinted_source(input, in);

  struct Case {
    uint64_t repeats;
    uint64_t dim;
    std::vector<uint32_t> block;
    uint8_t fixed_bits;
    std::vector<uint16_t> weights;
    std::vector<uint8_t> weight_order;
  };
  // Only the tiled dimension's entries change: its fixed bit is cleared, its weight becomes the
  // u16 maximum, and it moves last in `weight_order`. Its block is clamped to the new extent, so
  // 16 stays for 3 * 10 = 30 but drops to 10 for a single copy.
  for (const Case& c : std::vector<Case>{
           {3, 0, {16, 2}, 0b10, {65535, 200}, {1, 0}},  // not multiplied by the repeats
           {1, 0, {10, 2}, 0b10, {65535, 200}, {1, 0}},  // capped by the new extent
           {7, 1, {16, 2}, 0b01, {100, 65535}, {0, 1}},
           {0, 1, {16, 1}, 0b01, {100, 65535}, {0, 1}},  // at least 1
       }) {
    const ArrayRef view = new_array(built(Tile::create(source, c.repeats, c.dim)));
    const LayoutHint& hint = view.meta().params.hint;
    EXPECT_EQ(std::vector<uint32_t>(hint.block_shape.begin(), hint.block_shape.end()), c.block);
    EXPECT_EQ(hint.fixed_dims, Bitmap(c.fixed_bits, 2));
    EXPECT_EQ(std::vector<uint16_t>(hint.dim_weights.begin(), hint.dim_weights.end()), c.weights);
    EXPECT_EQ(std::vector<uint8_t>(hint.weight_order.begin(), hint.weight_order.end()),
              c.weight_order);
    EXPECT_EQ(hint.dim_order, in.dim_order);
    EXPECT_EQ(hint.total_weight, in.total_weight);
    EXPECT_EQ(view.meta().params.flags, 0);
  }
}

TEST(Tile, NeverWritesOutsideACallersBuffer) {
  const IndexedInput input({3}, InputLayout::Memory);
  const ArrayRef view = new_array(built(Tile::create(*input.array, 4, 0)));
  const int64_t strides[] = {8};
  // The buffer holds one u64, while these regions need 2, 2 and 10. They cover a read inside one
  // copy, one split across a boundary and one spanning full copies.
  const Region regions[] = {region_of({{4, 6}}), region_of({{2, 4}}), region_of({{1, 11}})};
  expect_short_out_refused(view, input, 1 * 8, strides, regions);
}

}  // namespace
}  // namespace voq::testing
