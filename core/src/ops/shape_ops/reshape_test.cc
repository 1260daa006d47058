#include "ops/shape_ops/reshape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq::testing {
namespace {

using Shape = std::vector<uint64_t>;

// Each case's reads twice: as they go, and with every part that lies
// densely in a least box of the input read through that box.
class ReshapeLeastBoxes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Reshape::set_least_boxes_always(GetParam()); }
  void TearDown() override { Reshape::set_least_boxes_always(false); }
};

TEST_P(ReshapeLeastBoxes, ReadsKeepRowMajorOrderForEveryRegionAndDestination) {
  const std::vector<std::pair<Shape, Shape>> cases = {
      {{4, 6}, {4, 2, 3}},
      {{2, 3}, {3, 2}},
      {{2, 3}, {6}},
      {{4, 6}, {4, 6, 1}},
      {{1}, {}},
      {{}, {1, 1}},
      {{2, 1, 3}, {2, 3}},
      {{3, 4, 5}, {3, 20}},
      {{3, 4, 5}, {12, 5}},
      {{2, 3, 4}, {4, 3, 2}},
      {{6}, {1, 6, 1}},
      {{1, 4, 1, 3}, {4, 3}},
      {{2, 6, 5}, {2, 3, 2, 5}},
      {{0, 3}, {3, 0}},
      {{8, 6}, {4, 12}},
      {{8, 6}, {4, 2, 6}},
      {{4, 6, 5}, {4, 3, 10}},
      {{6, 4}, {2, 12}},
  };
  std::mt19937_64 rng(5);
  ReadContext ctx;
  for (const auto& [in_shape, out_shape] : cases) {
    Result<Reshape> reshape = Reshape::create(counted_array(in_shape).array, out_shape);
    ASSERT_TRUE(reshape.has_value()) << reshape.error().message();
    auto value_at = [&](std::span<const uint64_t> index) {
      return testing::row_major_index(index, out_shape);
    };
    for (int trial = 0; trial < 25; ++trial) {
      const Region region = testing::random_region(rng, out_shape);
      for (Destination destination : testing::kDestinations) {
        Result<std::vector<uint64_t>> items = read_items(*reshape, region, destination, ctx);
        ASSERT_TRUE(items.has_value()) << items.error().message();
        ASSERT_EQ(*items, expected_items(region, value_at))
            << in_shape.size() << " -> " << out_shape.size() << " dims";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reshape, ReshapeLeastBoxes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LeastBoxesAlways" : "AsTheyGo";
                         });

// Matched leading dimensions make one input read of the same ranges; any
// other region is read as the input box covering its run of row-major
// element numbers, one read per box: a run that fills little of its box as
// the exact boxes of the run, the rest split in halves.
TEST(Reshape, ReadsMatchedRangesOrCoveringBoxes) {
  const uint64_t wide = uint64_t{1} << 20;  // one row of 8 MiB: two exceed the budget
  struct Case {
    Shape in, out;
    Region region;
    std::vector<Region> input_reads;
  };
  const std::vector<Case> cases = {
      // Dimension 0 matches, the rest do not: the rows' whole box.
      {{4, 6}, {4, 2, 3}, {{0, 4}, {0, 2}, {0, 3}}, {{{0, 4}, {0, 6}}}},
      {{4, 6}, {4, 2, 3}, {{1, 2}, {1, 2}, {0, 2}}, {{{1, 2}, {3, 5}}}},
      // Both input dimensions match: one read.
      {{4, 6}, {4, 6, 1}, {{1, 3}, {2, 5}, {0, 1}}, {{{1, 3}, {2, 5}}}},
      // Elements 2 and 3, (0, 2) and (1, 0), span rows 0 and 1: their box
      // would hold three times as many, so each is read alone.
      {{2, 3}, {3, 2}, {{1, 2}, {0, 2}}, {{{0, 1}, {2, 3}}, {{1, 2}, {0, 1}}}},
      {{2, 8}, {16}, {{1, 15}}, {{{0, 1}, {1, 8}}, {{1, 2}, {0, 7}}}},
      // A run over rows cut short at both ends, its box too large to read
      // whole: the rest of its first row, its whole rows, the start of its
      // last one, into one buffer.
      {{4, 1000},
       {4000},
       {{900, 3100}},
       {{{0, 1}, {900, 1000}}, {{1, 3}, {0, 1000}}, {{3, 4}, {0, 100}}}},
      // An input dimension of extent 1 between matches takes index 0.
      {{2, 1, 3}, {2, 3}, {{0, 2}, {1, 3}}, {{{0, 2}, {0, 1}, {1, 3}}}},
      // An empty region reads nothing.
      {{4, 6}, {4, 2, 3}, {{0, 4}, {1, 1}, {0, 3}}, {}},
      // Two elements across a row edge: the two-row box is over the budget,
      // so each element is its own box.
      {{2, wide},
       {2 * wide},
       {{wide - 1, wide + 1}},
       {{{0, 1}, {wide - 1, wide}}, {{1, 2}, {0, 1}}}},
  };
  ReadContext ctx;
  for (const Case& c : cases) {
    Counted input = counted_array(c.in);
    Reshape reshape = Reshape::create(input.array, c.out).value();
    auto value_at = [&](std::span<const uint64_t> index) {
      return testing::row_major_index(index, c.out);
    };
    Result<std::vector<uint64_t>> items = read_items(reshape, c.region, Destination::RowMajor, ctx);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(*items, expected_items(c.region, value_at));
    EXPECT_EQ(input.log->regions, c.input_reads) << c.in.size() << " -> " << c.out.size();
  }
}

TEST(Reshape, ElementsLandAtTheCallersStrides) {
  // (2, 3) as (3, 2): view element (1, 0) is input element (0, 2) and goes
  // to byte offset s0 of a caller buffer with strides (s0, s1).
  Reshape reshape = Reshape::create(counted_array({2, 3}).array, Shape{3, 2}).value();
  std::vector<uint64_t> target(16, 99);
  const int64_t strides[] = {40, 16};
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(target)), strides);
  ReadContext ctx;
  ASSERT_TRUE(reshape.read(Region{{0, 3}, {0, 2}}, ctx, &out).has_value());
  EXPECT_EQ(target,
            (std::vector<uint64_t>{0, 99, 1, 99, 99, 2, 99, 3, 99, 99, 4, 99, 5, 99, 99, 99}));
}

TEST(Reshape, AFailingInputReadFailsTheRead) {
  // Each input read is one box: the one-box read and the second of two
  // (elements on both sides of a row edge of an over-budget pair of rows).
  const uint64_t wide = uint64_t{1} << 20;
  struct Case {
    Shape in;
    Range range;
    size_t fail_at;
  };
  const Case cases[] = {{{2, 3}, {0, 6}, 0}, {{2, wide}, {wide - 1, wide + 1}, 1}};
  for (const Case& c : cases) {
    Counted input = counted_array(c.in);
    input.log->fail_at = c.fail_at;
    Reshape reshape = Reshape::create(input.array, Shape{c.in[0] * c.in[1]}).value();
    ReadContext ctx;
    for (Destination destination : {Destination::RowMajor, Destination::None}) {
      input.log->regions.clear();
      Result<std::vector<uint64_t>> items = read_items(reshape, Region{c.range}, destination, ctx);
      ASSERT_FALSE(items.has_value());
      EXPECT_EQ(items.error().message(), format("test read {} failed", c.fail_at));
      EXPECT_EQ(input.log->regions.size(), c.fail_at + 1);
    }
  }
}

TEST(Reshape, RefusesAnotherElementCountOrTooManyDimensions) {
  struct Case {
    Shape in, out;
    ErrorKind kind;
    std::string message;
  };
  const uint64_t big = uint64_t{1} << 33;
  const std::vector<Case> cases = {
      {{2, 3},
       {4},
       ErrorKind::InvalidShapeOperation,
       "cannot reshape array of shape [2, 3] into shape [4]"},
      {{2},
       {},
       ErrorKind::InvalidShapeOperation,
       "cannot reshape array of shape [2] into shape []"},
      // The running product overflows before the extent 0 is reached.
      {{0},
       {big, big, 0},
       ErrorKind::InvalidShapeOperation,
       "cannot reshape array of shape [0] into shape [8589934592, 8589934592, 0]"},
      {{1}, Shape(9, 1), ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
  };
  for (const Case& c : cases) {
    const ArrayRef input = counted_array(c.in).array;
    Result<Reshape> reshape = Reshape::create(input, c.out);
    ASSERT_FALSE(reshape.has_value()) << c.message;
    EXPECT_EQ(reshape.error().kind(), c.kind);
    EXPECT_EQ(reshape.error().message(), c.message);
    EXPECT_EQ(input.use_count(), 1);
  }
}

// An input of `shape` with the given hint parts.
ArrayRef hinted(const Shape& shape, std::vector<uint32_t> blocks, Bitmap fixed,
                std::vector<uint16_t> weights, std::vector<uint8_t> order) {
  StorageParams params = testing::leaf_params(shape, testing::u64_dtype(), 0);
  params.hint = make_layout_hint(blocks, fixed, weights, order, 8.0f);
  uint64_t n = 1;
  for (uint64_t extent : shape) n *= extent;
  return new_array(testing::MemoryStorage(shape, testing::u64_dtype(),
                                          std::vector<std::byte>(n * 8), std::move(params)));
}

TEST(Reshape, HintFollowsTheInputForMatchedLeadingDimensions) {
  struct Case {
    Shape out;
    BlockShape blocks;
    Bitmap fixed;
    DimWeights weights;
    DimList order;
  };
  // Input (4, 6): blocks (2, 6), both pinned, weights (100, 200), listed
  // column-major.
  const std::vector<Case> cases = {
      // New dimensions after the matched ones take whole extents from the
      // last one on, as far as a run of the input's storage reaches (its
      // block or smallest read, here the whole input), so that pieces do
      // not cut rows short.
      {{4, 2, 3}, {2, 2, 3}, Bitmap(0b001, 3), {100, 0, 0}, {0, 1, 2}},
      // A match stays eligible: the trailing 1 shares input dimension 1.
      {{4, 6, 1}, {2, 6, 1}, Bitmap(0b011, 3), {100, 200, 200}, {0, 1, 2}},
      // The same dimensions: the input's order carries over.
      {{4, 6}, {2, 6}, Bitmap(0b11, 2), {100, 200}, {1, 0}},
      // A block extent never exceeds the new extent, and a dimension whose
      // extent changed is not pinned.
      {{24}, {6}, Bitmap(0b0, 1), {200}, {0}},
      {{4, 1, 6}, {2, 1, 6}, Bitmap(0b101, 3), {100, 100, 200}, {0, 1, 2}},
      // A leading new dimension without a partner ends the matching.
      {{1, 4, 6}, {1, 4, 6}, Bitmap(0b000, 3), {0, 0, 0}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const ArrayRef input = hinted({4, 6}, {2, 6}, Bitmap(0b11, 2), {100, 200}, {1, 0});
    const Reshape reshape = Reshape::create(input, c.out).value();
    const LayoutHint& hint = reshape.params().hint;
    EXPECT_EQ(hint.block_shape, c.blocks) << c.out.size();
    EXPECT_EQ(hint.fixed_dims, c.fixed) << c.out.size();
    EXPECT_EQ(hint.dim_weights, c.weights) << c.out.size();
    EXPECT_EQ(hint.dim_order, c.order) << c.out.size();
    EXPECT_FLOAT_EQ(hint.total_weight, 8.0f);
    EXPECT_EQ(reshape.params().flags, 0);
    EXPECT_EQ(reshape.describe().name, "Reshape");
  }
}

}  // namespace
}  // namespace voq::testing
