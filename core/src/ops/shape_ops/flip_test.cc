/*
 * Checks the reversing view against inputs whose elements encode their own position. Random shapes
 * compare the elements read with their mirrored input positions, while fixed cases pin the regions
 * requested from the input, the metadata passed through and the error messages. The error cases
 * also check that a refused creation gives up its reference and that a refused read does not reach
 * the input.
 */
#include "ops/shape_ops/flip.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"

namespace voq::testing {
namespace {

TEST(Flip, ReadsEqualTheReversedInput) {
  check_random_views(107, 150, 0, 4, [](std::mt19937_64& rng, const IndexedInput& input) {
    std::vector<uint64_t> dims;
    std::vector<bool> flipped(input.shape.size(), false);
    for (size_t d = 0; d < input.shape.size(); ++d) {
      if (rng() % 2 == 0) {
        // Each dimension goes in at a random place, so the list arrives shuffled and the result
        // must not depend on its order.
        dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(rng() % (dims.size() + 1)), d);
        flipped[d] = true;
      }
    }
    const std::vector<uint64_t> shape = input.shape;
    // The map is called after this callback has returned, so it holds shape and flipped by value.
    return ViewCase{new_array(built(Flip::create(*input.array, dims))),
                    [=](const std::vector<uint64_t>& p) {
                      std::vector<uint64_t> q = p;
                      for (size_t d = 0; d < q.size(); ++d) {
                        if (flipped[d]) q[d] = shape[d] - 1 - p[d];
                      }
                      return q;
                    }};
  });
}

TEST(Flip, ReadsTheMirroredRegionOnce) {
  const IndexedInput input({4}, InputLayout::Memory);
  const ArrayRef view = new_array(built(Flip::create(*input.array, U64s{0})));
  const auto map = [](const std::vector<uint64_t>& p) { return std::vector<uint64_t>{3 - p[0]}; };
  expect_view_region(view, input, region_of({{1, 3}}), map, Destination::None);
  expect_view_region(view, input, region_of({{4, 4}}), map, Destination::RowMajor);
  // With extent 4, 1..3 mirrors onto itself (4 - 3 to 4 - 1). The empty 4..4 becomes 0..0 and is
  // still logged, because the view reads the input before it tests for empty extents.
  EXPECT_EQ(input.log->regions, (std::vector<Region>{region_of({{1, 3}}), region_of({{0, 0}})}));
}

TEST(Flip, AnswersTheInputsShapeAndLayout) {
  const IndexedInput input({3, 5}, InputLayout::PlainF);
  const ArrayRef view = new_array(built(Flip::create(*input.array, U64s{1})));
  EXPECT_EQ(view.meta().shape, input.array->meta().shape);
  EXPECT_EQ(view.meta().params.hint, input.array->meta().params.hint);
  EXPECT_EQ(view.meta().params.shared, input.array->meta().params.shared);
  EXPECT_EQ(view.meta().params.flags, 0);
  EXPECT_EQ(view.as_storage().describe().name, "Flip");
}

TEST(Flip, RefusesBadDimsAndReleasesTheInput) {
  const IndexedInput input({2, 3}, InputLayout::Memory);
  struct Case {
    std::vector<uint64_t> dims;
    const char* message;
  };
  // In the last row the repeated 1 is met before the 9, so the duplicate is reported and not the
  // range error.
  for (const Case& c : std::vector<Case>{
           {{2}, "flip dim 2 is out of bounds for array with ndim 2"},
           {{0, 1, 0}, "duplicate dim 0 in flip"},
           {{1, 1, 9}, "duplicate dim 1 in flip"},
       }) {
    Result<Flip> flip = Flip::create(*input.array, c.dims);
    ASSERT_FALSE(flip.has_value());
    EXPECT_EQ(flip.error().kind(), ErrorKind::InvalidShapeOperation);
    EXPECT_EQ(flip.error().message(), c.message);
    // The failed result is still alive here, so a count of 1 shows that it holds no reference to
    // the input.
    EXPECT_EQ(input.array->use_count(), 1);
  }
}

TEST(Flip, RefusesBadRegionsAndBuffersBeforeReading) {
  const IndexedInput input({4, 2}, InputLayout::Memory);
  const ArrayRef view = new_array(built(Flip::create(*input.array, U64s{0, 1})));
  ReadContext ctx;
  // A 3 by 2 region of 8-byte elements ends at 2 * 16 + 1 * 8 + 8 = 48 bytes, so 47 is the largest
  // size that must be refused.
  std::vector<std::byte> small(3 * 2 * 8 - 1);
  const int64_t strides[] = {16, 8};
  StridedBuf out = StridedBuf::writable_borrow(small, strides);
  struct Case {
    Region region;
    StridedBuf* out;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {region_of({{0, 1}}), nullptr,
            "Index has different number of dimensions 1 than shape 2"},
           {region_of({{0, 4}, {1, 3}}), nullptr,
            "Index range 1..3 out of bounds for shape dimension 1 with size 2"},
           {region_of({{1, 4}, {0, 2}}), &out,
            "out buffer of 47 bytes does not hold a region of shape [3, 2] with strides [16, 8]"},
       }) {
    Result<StridedBuf> read = view.read(c.region, ctx, c.out);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
  }
  EXPECT_TRUE(input.log->regions.empty());
}

}  // namespace
}  // namespace voq::testing
