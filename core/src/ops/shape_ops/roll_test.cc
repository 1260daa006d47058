/*
 * Compares rolled views with index arithmetic worked out separately, and checks which regions they
 * ask of their input. The input's log records the regions read and can make a chosen read fail, so
 * the tests see the number and order of reads as well as the values. Several cases roll extent 5
 * by 2, which puts the wrap point at output index 2: range 1..4 then takes one element from the
 * tail and two from the head.
 */
#include "ops/shape_ops/roll.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ops/shape_ops/view_testing.h"

namespace voq::testing {
namespace {

TEST(Roll, ReadsEqualTheRotatedInput) {
  check_random_views(108, 150, 1, 4, [](std::mt19937_64& rng, const IndexedInput& input) {
    const size_t dim = rng() % input.shape.size();
    // Shifts run from -11 to 11, so both directions and the zero shift can come up.
    const int64_t shift = static_cast<int64_t>(rng() % 23) - 11;
    const uint64_t extent = input.shape[dim];
    return ViewCase{
        new_array(built(Roll::create(*input.array, shift, dim))),
        [=](const std::vector<uint64_t>& p) {
          std::vector<uint64_t> q = p;
          const int64_t e = static_cast<int64_t>(extent);
          // The % operator keeps the sign of its left side, hence the added extent and second
          // remainder: index 0 with shift 1 on extent 5 gives -1, then 4.
          q[dim] = static_cast<uint64_t>(((static_cast<int64_t>(p[dim]) - shift) % e + e) % e);
          return q;
        }};
  });
}

TEST(Roll, ReducesTheShiftIntoTheExtent) {
  struct Case {
    int64_t shift;
    uint64_t extent;
    uint64_t reduced;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Multiples of the extent must give 0 from either sign, never the extent itself. The magnitude
  // of kMin leaves 3 over 5, so it reduces to 5 - 3 = 2, while kMax leaves 2 directly. Extent 0
  // has no remainder to take and must still yield 0.
  for (const Case& c : std::vector<Case>{{2, 5, 2},
                                         {-1, 5, 4},
                                         {7, 5, 2},
                                         {5, 5, 0},
                                         {-10, 5, 0},
                                         {kMin, 5, 2},  // -2^63 = -1844674407370955162 * 5 + 2
                                         {kMax, 5, 2},
                                         {kMin, 1, 0},
                                         {3, 0, 0}}) {
    const IndexedInput input({c.extent}, InputLayout::Memory);
    EXPECT_EQ(built(Roll::create(*input.array, c.shift, 0)).shift(), c.reduced)
        << c.shift << " on extent " << c.extent;
  }
}

TEST(Roll, ReadsOneSideOnceAndAStraddlingRangeInTwoParts) {
  struct Case {
    Range range;
    std::vector<Region> reads;
  };
  for (const Case& c : std::vector<Case>{
           {{3, 5}, {region_of({{1, 3}})}},
           {{0, 2}, {region_of({{3, 5}})}},
           {{1, 4}, {region_of({{4, 5}}), region_of({{0, 2}})}},
       }) {
    const IndexedInput input({5}, InputLayout::Memory);
    const ArrayRef view = new_array(built(Roll::create(*input.array, 2, 0)));
    const auto map = [](const std::vector<uint64_t>& p) {
      // Adding 3 equals subtracting the shift of 2 modulo 5, and keeps the unsigned index from
      // going below zero.
      return std::vector<uint64_t>{(p[0] + 3) % 5};
    };
    for (Destination destination : {Destination::None, Destination::RowMajor}) {
      // The comparison below is with the exact list of reads, so those of the previous destination
      // must go first.
      input.log->regions.clear();
      expect_view_region(view, input, region_of({c.range}), map, destination);
      EXPECT_EQ(input.log->regions, c.reads);
    }
  }

  // A straddling range with an empty range elsewhere reads nothing.
  const IndexedInput input({5, 3}, InputLayout::Memory);
  const ArrayRef view = new_array(built(Roll::create(*input.array, 2, 0)));
  ReadContext ctx;
  // Range 1..4 lies across the wrap point, so this request gets past both single-read branches and
  // is stopped only by the empty range 2..2.
  ASSERT_TRUE(view.read(region_of({{1, 4}, {2, 2}}), ctx, nullptr).has_value());
  EXPECT_TRUE(input.log->regions.empty());
}

TEST(Roll, AFailingPartReadIsTheReadsError) {
  const IndexedInput input({5, 2}, InputLayout::Memory);
  const ArrayRef view = new_array(built(Roll::create(*input.array, 2, 0)));
  // Reads are counted from 0, so the tail part succeeds and the head part fails; the log ends up
  // with both.
  input.log->fail_at = 1;
  ReadContext ctx;
  Result<StridedBuf> read = view.read(region_of({{1, 4}, {0, 2}}), ctx, nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "test read 1 failed");
  EXPECT_EQ(input.log->regions.size(), 2u);
}

TEST(Roll, RefusesADimBeyondTheInputAndReleasesIt) {
  const IndexedInput input({2, 3}, InputLayout::Memory);
  Result<Roll> roll = Roll::create(*input.array, 1, 2);
  ASSERT_FALSE(roll.has_value());
  EXPECT_EQ(roll.error().kind(), ErrorKind::InvalidShapeOperation);
  EXPECT_EQ(roll.error().message(), "roll dim 2 is out of bounds for array with ndim 2");
  // One reference, the fixture's own, shows that the failed creation let go of the copy it was
  // given.
  EXPECT_EQ(input.array->use_count(), 1);

  const ArrayRef view = new_array(built(Roll::create(*input.array, 1, 1)));
  EXPECT_EQ(view.meta().params.hint, input.array->meta().params.hint);
  EXPECT_EQ(view.as_storage().describe().name, "Roll");
}

TEST(Roll, NeverWritesOutsideACallersBuffer) {
  const IndexedInput input({5, 2}, InputLayout::Memory);
  const ArrayRef view = new_array(built(Roll::create(*input.array, 2, 0)));
  const int64_t strides[] = {16, 8};
  const Region regions[] = {region_of({{1, 4}, {0, 2}}), region_of({{2, 5}, {0, 2}})};
  // Three rows of two 8-byte elements need 48 bytes and the buffer has 40, one element short. The
  // first region is written through two windows, the second by a single read, so both ways of
  // writing are held to the buffer's end.
  expect_short_out_refused(view, input, 3 * 2 * 8 - 8, strides, regions);
}

}  // namespace
}  // namespace voq::testing
