#include "ops/shape_ops/concatenate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq::testing {
namespace {

// Inputs of `shape` with extents[i] along `dim`; input i's items hold
// 1000 * i plus their row-major index.
struct Joined {
  std::vector<Counted> inputs;
  std::vector<uint64_t> starts;  // offset of each input along dim
  std::vector<uint64_t> shape;   // of the result

  Joined(std::vector<uint64_t> shape_in, size_t dim, const std::vector<uint64_t>& extents)
      : shape(std::move(shape_in)) {
    uint64_t at = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
      std::vector<uint64_t> piece = shape;
      piece[dim] = extents[i];
      inputs.push_back(counted_array(piece, 1000 * i));
      starts.push_back(at);
      at += extents[i];
    }
    shape[dim] = at;
  }

  ArrSequence sequence() const {
    std::vector<ArrayRef> handles;
    for (const Counted& c : inputs) handles.push_back(c.array);
    return ArrSequence(std::move(handles));
  }

  uint64_t value_at(std::span<const uint64_t> index, size_t dim) const {
    size_t i = starts.size() - 1;
    while (starts[i] > index[dim] || inputs[i].array.shape()[dim] == 0) --i;
    std::vector<uint64_t> in(index.begin(), index.end());
    in[dim] -= starts[i];
    return 1000 * i + testing::row_major_index(in, inputs[i].array.shape());
  }
};

TEST(Concatenate, ReadsEveryRegionAlongEveryDimAndDestination) {
  std::mt19937_64 rng(11);
  ReadContext ctx;
  // Extent-0 inputs anywhere, and more inputs than the linear scan serves.
  std::vector<uint64_t> many(40, 1);
  many[7] = 0;
  many[20] = 3;
  for (const auto& extents : {std::vector<uint64_t>{3, 0, 2, 5}, many}) {
    for (size_t dim = 0; dim < 3; ++dim) {
      const Joined joined({2, 3, 4}, dim, extents);
      Result<Concatenate> concat = Concatenate::create(joined.sequence(), dim);
      ASSERT_TRUE(concat.has_value()) << concat.error().message();
      ASSERT_TRUE(std::ranges::equal(concat->shape(), joined.shape));
      auto value_at = [&](std::span<const uint64_t> index) { return joined.value_at(index, dim); };
      for (int trial = 0; trial < 30; ++trial) {
        const Region region = testing::random_region(rng, joined.shape);
        for (Destination destination : testing::kDestinations) {
          Result<std::vector<uint64_t>> items = read_items(*concat, region, destination, ctx);
          ASSERT_TRUE(items.has_value()) << items.error().message();
          ASSERT_EQ(*items, expected_items(region, value_at)) << "dim " << dim;
        }
      }
    }
  }
}

TEST(Concatenate, ReadsEachTouchedInputOnceWithItsShiftedRange) {
  // 40 inputs of extent 2: the search over the offsets is the binary one.
  const Joined joined({3}, 0, std::vector<uint64_t>(40, 2));
  Concatenate concat = Concatenate::create(joined.sequence(), 0).value();
  ReadContext ctx;
  ASSERT_TRUE(read_items(concat, Region{{31, 36}}, Destination::RowMajor, ctx).has_value());
  for (size_t i = 0; i < 40; ++i) {
    const std::vector<Region> expected = i == 15   ? std::vector<Region>{Region{{1, 2}}}
                                         : i == 16 ? std::vector<Region>{Region{{0, 2}}}
                                         : i == 17 ? std::vector<Region>{Region{{0, 2}}}
                                                   : std::vector<Region>{};
    EXPECT_EQ(joined.inputs[i].log->regions, expected) << i;
  }
}

TEST(Concatenate, HandsContiguousWindowsWhenOnlyExtentsOfOneLeadTheDim) {
  std::vector<ArrayRef> spies;
  std::vector<std::shared_ptr<std::vector<testing::WindowSpy::Window>>> windows;
  for (uint64_t extent : {2, 3}) {
    testing::WindowSpy spy(counted_array({2, extent, 4}).array);
    windows.push_back(spy.windows);
    spies.push_back(new_array(std::move(spy)));
  }
  Concatenate concat = Concatenate::create(ArrSequence(spies), 1).value();
  ReadContext ctx;
  ASSERT_TRUE(read_items(concat, Region{{1, 2}, {1, 4}, {0, 4}}, Destination::RowMajor, ctx));
  EXPECT_EQ(windows[1]->back().bytes, 2u * 4 * 8);
  EXPECT_EQ(windows[1]->back().strides, (std::vector<int64_t>{64, 32, 8}));

  // Two rows before dim: the pieces interleave and share the output strides.
  ASSERT_TRUE(read_items(concat, Region{{0, 2}, {1, 4}, {0, 4}}, Destination::RowMajor, ctx));
  EXPECT_EQ(windows[1]->back().bytes, 2u * 3 * 4 * 8 - 32);
  EXPECT_EQ(windows[1]->back().strides, (std::vector<int64_t>{96, 32, 8}));
}

TEST(Concatenate, RefusesInputsThatCannotBeJoined) {
  const uint64_t half = uint64_t{1} << 63;
  const std::vector<JoinRefusal> cases = {
      {{}, 0, ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays"},
      {{u8_scalar({}), u8_scalar({})},
       0,
       ErrorKind::InvalidShapeOperation,
       "concat dim 0 out of bounds for arrays with ndim 0"},
      // Reported against the shape joined so far.
      {{counted_array({2, 2}).array, counted_array({2, 3}).array, counted_array({1, 2}).array},
       1,
       ErrorKind::InvalidShapeOperation,
       "cannot stack arrays of different shapes: [2, 5] != [1, 2]"},
      {{counted_array({2, 2}).array, counted_array({2}).array},
       0,
       ErrorKind::InvalidShapeOperation,
       "cannot stack arrays of different shapes: [2, 2] != [2]"},
      {{counted_array({2}).array, u8_scalar({3})},
       0,
       ErrorKind::UnsupportedDtype,
       "cannot stack arrays of different dtypes: u64 != u8"},
      // The extents along dim sum past 64 bits while the element count is 0.
      {{u8_scalar({half, 0}), u8_scalar({half, 0})},
       0,
       ErrorKind::InvalidShapeOperation,
       "shape has overflowed u64 product with itemsize 1: [18446744073709551615, 0]"},
      {{u8_scalar({half / 2, 2}), u8_scalar({half / 2, 2})},
       0,
       ErrorKind::InvalidShapeOperation,
       "shape has overflowed u64 product with itemsize 1: [9223372036854775808, 2]"},
  };
  expect_join_refusals(cases, Concatenate::create);
}

TEST(Concatenate, HintWeighsInputsByTheirExtentAlongTheDim) {
  ArrayParams small_blocks;
  ASSERT_TRUE(params_set_block_shape(small_blocks, std::vector<uint32_t>{1, 4}).has_value());
  ArrayParams large_blocks;
  ASSERT_TRUE(params_set_block_shape(large_blocks, std::vector<uint32_t>{2, 4}).has_value());
  const ArrayRef a = counted_array({1, 4}, 0, small_blocks).array;
  const ArrayRef b =
      new_array(Scalar<ScalarKind::U64>::create(5, std::vector<uint64_t>{3, 4}, {}).value());
  const ArrayRef c = counted_array({4, 4}, 0, large_blocks).array;
  ArrayRef ab = new_array(Concatenate::create(ArrSequence({a, c}), 0).value());
  const LayoutHint& hint = ab.meta().params.hint;
  // The largest block extent; pinned only where every input agrees.
  EXPECT_EQ(hint.block_shape, (BlockShape{2, 4}));
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b10, 2));
  EXPECT_FLOAT_EQ(hint.total_weight, 2.0f);
  EXPECT_EQ(ab.as_storage().describe().name, "Concatenate");

  // Shares 1/4 and 3/4 of leaf weight 1 and scalar weight 0.
  ArrayRef a_scalar(new_array(Concatenate::create(ArrSequence({a, b}), 0).value()));
  EXPECT_FLOAT_EQ(a_scalar.meta().params.hint.total_weight, 1.25f);
}

}  // namespace
}  // namespace voq::testing
