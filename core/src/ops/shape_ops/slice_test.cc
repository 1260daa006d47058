/*
 * Checks how slice records resolve to ranges and how a read through a `Slice` reaches its input.
 * Most tests build a counted array whose log keeps each region it is asked for, so they can
 * compare the items returned as well as what the view requested. Logs are cleared between the
 * phases of a test, because the entries of earlier reads would otherwise mix with those under
 * test. Expected items follow from row-major positions in the input, which makes a wrong shift or
 * step show up as a wrong number.
 */
#include "ops/shape_ops/slice.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "read_context.h"
#include "storage/plain.h"

namespace voq::testing {
namespace {

// The one negative value whose negation does not fit in int64_t, so resolving it must not rely on
// flipping its sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Each case gives either a range or a message; an empty `range` marks a case that must fail with
// InvalidIndex.
TEST(ResolveSliceRange, ResolvesEndpointsOrNamesTheBadOne) {
  struct Case {
    SliceRecord record;
    uint64_t extent;
    std::optional<SliceRange> range;
    std::string message;
  };
  // A negative endpoint has the extent added: -2 with extent 5 becomes 3, and -5 becomes 0. An
  // endpoint equal to the extent is valid, so 5..5 is an empty range and not an error.
  // Out-of-bounds messages quote the endpoint as it was given (-6), while the start-after-end
  // message quotes resolved values: start -1 is reported as 4.
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, 1}, 5, SliceRange{0, 5, 1}, ""},
      {{-2, std::nullopt, 1}, 5, SliceRange{3, 5, 1}, ""},
      {{1, -1, 3}, 5, SliceRange{1, 4, 3}, ""},
      {{5, 5, 1}, 5, SliceRange{5, 5, 1}, ""},
      {{-5, 0, 1}, 5, SliceRange{0, 0, 1}, ""},
      {{std::nullopt, std::nullopt, 1}, 0, SliceRange{0, 0, 1}, ""},
      {{6, std::nullopt, 1}, 5, std::nullopt, "slice start 6 is out of bounds for dim with size 5"},
      {{-6, std::nullopt, 1},
       5,
       std::nullopt,
       "slice start -6 is out of bounds for dim with size 5"},
      {{kMin, std::nullopt, 1},
       5,
       std::nullopt,
       "slice start -9223372036854775808 is out of bounds for dim with size 5"},
      {{0, 6, 1}, 5, std::nullopt, "slice end 6 is out of bounds for dim with size 5"},
      {{0, -7, 1}, 5, std::nullopt, "slice end -7 is out of bounds for dim with size 5"},
      {{-1, 1, 1}, 5, std::nullopt, "slice start 4 must be <= end 1"},
      {{0, 5, 0}, 5, std::nullopt, "slice step 0 is not supported (must be >= 1)"},
      {{0, 5, -1}, 5, std::nullopt, "slice step -1 is not supported (must be >= 1)"},
  };
  for (const Case& c : cases) {
    Result<SliceRange> range = resolve_slice_range(c.record, c.extent);
    if (c.range) {
      ASSERT_TRUE(range.has_value()) << range.error().message();
      EXPECT_EQ(*range, *c.range);
    } else {
      ASSERT_FALSE(range.has_value()) << c.message;
      EXPECT_EQ(range.error().kind(), ErrorKind::InvalidIndex);
      EXPECT_EQ(range.error().message(), c.message);
    }
  }
}

TEST(Slice, ChecksTheRecordsAgainstTheInputAndReleasesItOnFailure) {
  const ArrayRef input = counted_array({3, 4}).array;
  const SliceRecord one[] = {{0, 1, 1}};
  Result<Slice> short_index = Slice::create(input, one);
  ASSERT_FALSE(short_index.has_value());
  EXPECT_EQ(short_index.error().message(), "slice has 1 items but array has 2 dims");
  // The first record is valid, so the error has to come from the second one, checked against
  // extent 4 of dimension 1.
  const SliceRecord bad[] = {{0, 1, 1}, {0, 9, 1}};
  Result<Slice> out_of_bounds = Slice::create(input, bad);
  ASSERT_FALSE(out_of_bounds.has_value());
  EXPECT_EQ(out_of_bounds.error().message(), "slice end 9 is out of bounds for dim with size 4");
  // Each `create` call got its own handle to the input; a count of 1 shows that both failures gave
  // theirs back, even with the failed results still alive.
  EXPECT_EQ(input.use_count(), 1);
}

TEST(Slice, AUnitStepReadForwardsTheShiftedRegionAndTheCallersBuffer) {
  Counted input = counted_array({5, 6});
  // Rows 1..4 and, as -4 is 2 in a dimension of 6, columns 2..6.
  const SliceRecord records[] = {{1, 4, 1}, {-4, std::nullopt, 1}};
  const Slice slice = Slice::create(input.array, records).value();
  EXPECT_TRUE(std::ranges::equal(slice.shape(), std::vector<uint64_t>{3, 4}));
  EXPECT_TRUE(slice.unit_steps());
  ReadContext ctx;
  const Region region = {{1, 3}, {0, 2}};
  for (Destination destination : testing::kDestinations) {
    Result<std::vector<uint64_t>> items = read_items(slice, region, destination, ctx);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    // The region's rows 1..3 and columns 0..2 become input rows 2..4 and columns 2..4; the first
    // item is 2 * 6 + 2 = 14.
    EXPECT_EQ(*items, (std::vector<uint64_t>{14, 15, 20, 21}));
  }
  // Three equal entries: one input read per destination, each with the shifted region.
  EXPECT_EQ(input.log->regions, std::vector<Region>(3, Region{{2, 4}, {2, 4}}));

  // A region outside the view never reaches the input.
  input.log->regions.clear();
  // Shifted by the slice's start, rows 0..4 would be 1..5 and still fit the input's 5 rows, so
  // only a check against the view's own extent of 3 can refuse them.
  Result<std::vector<uint64_t>> outside =
      read_items(slice, Region{{0, 4}, {0, 1}}, Destination::None, ctx);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(),
            "Index range 0..4 out of bounds for shape dimension 0 with size 3");
  EXPECT_TRUE(input.log->regions.empty());
}

TEST(Slice, WithoutACallerBufferAnInMemoryInputGivesAViewOfItsOwnData) {
  std::vector<uint64_t> values(30);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i;
  const uint64_t shape[] = {5, 6};
  const uint64_t strides[] = {48, 8};
  // The storage points straight at the bytes of `values`, which is declared first and so outlives
  // every view made here.
  Plain plain = Plain::create(ExternalRef(), std::as_bytes(std::span(values)).data(), shape,
                              strides, testing::u64_dtype(), {})
                    .value();
  const SliceRecord records[] = {{1, 4, 1}, {2, 5, 1}};
  const Slice slice = Slice::create(new_array(std::move(plain)), records).value();
  ReadContext ctx;
  Result<StridedBuf> view = slice.read(Region{{1, 3}, {1, 3}}, ctx, nullptr);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->kind(), StridedBufKind::ReadOnlyView);
  // The slice starts at row 1, column 2 and the region adds 1 to both, so the view begins at item
  // 2 * 6 + 3 = 15, byte 120. The same address proves that nothing was copied.
  EXPECT_EQ(view->data().data(), std::as_bytes(std::span(values)).data() + (2 * 6 + 3) * 8);
  EXPECT_EQ(view->strides().span()[0], 48);
}

TEST(Slice, LargerStepsPickEveryStepThItemWithAndWithoutACallerBuffer) {
  std::mt19937_64 rng(3);
  ReadContext ctx;
  const std::vector<uint64_t> shape = {7, 9, 4};
  // Dimension 0 picks 1, 3, 5; dimension 1 picks 1, 4, 7, since -8 resolves to 1; dimension 2 has
  // a step beyond its extent and picks index 0 alone, ceil(4 / 5) = 1.
  const SliceRecord records[] = {{1, std::nullopt, 2}, {-8, 8, 3}, {0, 4, 5}};
  Counted input = counted_array(shape);
  const Slice slice = Slice::create(input.array, records).value();
  EXPECT_FALSE(slice.unit_steps());
  const std::vector<uint64_t> extents(slice.shape().begin(), slice.shape().end());
  EXPECT_EQ(extents, (std::vector<uint64_t>{3, 3, 1}));
  // Maps a view index to the input by begin + step * index per dimension, independently of the
  // code under test.
  auto value_at = [&](std::span<const uint64_t> index) {
    const uint64_t in[] = {1 + 2 * index[0], 1 + 3 * index[1], 5 * index[2]};
    return testing::row_major_index(in, shape);
  };
  for (int trial = 0; trial < 30; ++trial) {
    const Region region = testing::random_region(rng, extents);
    for (Destination destination : testing::kDestinations) {
      Result<std::vector<uint64_t>> items = read_items(slice, region, destination, ctx);
      ASSERT_TRUE(items.has_value()) << items.error().message();
      ASSERT_EQ(*items, expected_items(region, value_at));
    }
  }
  // Only the covered span is read: rows 3 and 5, columns 4 and 7.
  input.log->regions.clear();
  ASSERT_TRUE(read_items(slice, Region{{1, 3}, {1, 3}, {0, 1}}, Destination::None, ctx));
  // A span ends one past the last picked index, not a full step later: rows 3 and 5 need 3..6, and
  // 6 is not read.
  EXPECT_EQ(input.log->regions, (std::vector<Region>{{{3, 6}, {4, 8}, {0, 1}}}));
}

TEST(Slice, HintClampsBlocksOfShortenedDimensions) {
  ArrayParams params;
  ASSERT_TRUE(params_set_block_shape(params, std::vector<uint32_t>{64, 64}).has_value());
  const ArrayRef input = counted_array({100, 64}, 0, params).array;
  struct Case {
    int64_t stop;
    BlockShape blocks;
  };
  // A stop of 10 cuts the block extent from 64 to 10, and 80 leaves it alone as the block still
  // fits. A stop of 0 gives an empty dimension, yet its block extent stays at 1. Dimension 1 is
  // taken whole and keeps its 64.
  for (const Case& c : {Case{10, {10, 64}}, Case{0, {1, 64}}, Case{80, {64, 64}}}) {
    const SliceRecord records[] = {{0, c.stop, 1}, {std::nullopt, std::nullopt, 1}};
    const Slice slice = Slice::create(input, records).value();
    const StorageParamsView params_view = slice.params();
    EXPECT_EQ(params_view.hint.block_shape, c.blocks) << c.stop;
    EXPECT_EQ(params_view.hint.fixed_dims, input.meta().params.hint.fixed_dims);
    EXPECT_EQ(params_view.flags, 0);
    EXPECT_EQ(slice.describe().name, "Slice");
  }
}

}  // namespace
}  // namespace voq::testing
