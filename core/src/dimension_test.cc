/*
 * Pins down the exact messages of the shape and region checks and the bit order of Bitmap. Bad
 * outside input must come back as an error value, while misuse by the calling code, such as
 * pushing onto a full Dims, must throw InternalError. The tests share no state, so their order
 * does not matter.
 */
#include "dimension.h"

#include <gtest/gtest.h>

#include "util/bitmap.h"

namespace voq {
namespace {

TEST(CheckRegion, ReportsTheLowestFailingDimensionWithItsRange) {
  struct Case {
    Region region;
    Dims extents;
    const char* message;  // nullptr: valid
  };
  // Two ranges against three extents fail on the count although both ranges would fit. 5..5 passes
  // on extent 5 because an empty range may sit at the very end, while the reversed 4..3 fails with
  // both ends inside the extent.
  const Case cases[] = {
      {{{0, 1}, {0, 1}}, {2, 3, 4}, "Index has different number of dimensions 2 than shape 3"},
      {{{5, 5}}, {5}, nullptr},
      {{{5, 6}}, {5}, "Index range 5..6 out of bounds for shape dimension 0 with size 5"},
      {{{4, 3}}, {5}, "Index range 4..3 out of bounds for shape dimension 0 with size 5"},
      {{{0, 9}, {3, 7}},
       {5, 5},
       "Index range 0..9 out of bounds for shape dimension 0 with size 5"},
      {{{0, 2}, {3, 7}},
       {5, 5},
       "Index range 3..7 out of bounds for shape dimension 1 with size 5"},
      {{}, {}, nullptr},
  };
  for (const Case& c : cases) {
    auto status = check_region(c.region, c.extents);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.has_value());
    } else {
      ASSERT_FALSE(status.has_value()) << c.message;
      EXPECT_EQ(status.error().message(), c.message);
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidIndex);
    }
  }
}

TEST(ShapeByteSize, ChecksExtentProductAndItemsize) {
  // 2^32 * 2^32 is 2^64, one past the largest uint64_t, so these extents overflow on their own.
  // 2^32 * 2^31 is 2^63 and fits until an itemsize of 2 doubles it.
  const uint64_t big = uint64_t{1} << 32, half = uint64_t{1} << 31;
  auto a = shape_byte_size(std::vector<uint64_t>{big, big}, 1);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(),
            "shape has overflowed u64 product with itemsize 1: [4294967296, 4294967296]");
  EXPECT_EQ(a.error().kind(), ErrorKind::InvalidShapeOperation);
  auto b = shape_byte_size(std::vector<uint64_t>{big, half}, 2);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(),
            "shape has overflowed u64 product with itemsize 2: [4294967296, 2147483648]");
  EXPECT_EQ(shape_byte_size(std::vector<uint64_t>{big, half}, 1).value(), big * half);
  EXPECT_EQ(shape_byte_size(std::vector<uint64_t>{}, 8).value(), 8u);
}

TEST(Dims, TooManyExtentsIsAnError) {
  std::vector<uint64_t> nine(9, 1);
  auto dims = dims_from(nine);
  ASSERT_FALSE(dims.has_value());
  EXPECT_EQ(dims.error().message(), "Too many dimensions: 9 (max=8)");
  EXPECT_THROW(dims_unchecked(nine), InternalError);
  Dims full = Dims::with_len(8);
  EXPECT_THROW(full.push_back(1), InternalError);
}

TEST(Bitmap, FromBoolsGetSetInsert) {
  const bool flags[] = {true, false, true};
  Bitmap b = Bitmap::from_bools(flags).value();
  EXPECT_EQ(b.bits(), 0b101);
  EXPECT_EQ(b.len(), 3);
  // The new bit is clear and the bits from position 1 up move one place: bit 2 becomes bit 3, so
  // 0b101 turns into 0b1001.
  b.insert(1);
  EXPECT_EQ(b.bits(), 0b1001);
  EXPECT_EQ(b.len(), 4);
  EXPECT_TRUE(b.get(3));
  EXPECT_FALSE(b.get(1));
  // With four bits held, 5 would leave a gap and 4 is one past the last bit.
  EXPECT_THROW(b.insert(5), InternalError);
  EXPECT_THROW(b.get(4), InternalError);
  Bitmap full = Bitmap::filled(8, true);
  EXPECT_THROW(full.insert(0), InternalError);

  const bool nine[9] = {};
  auto err = Bitmap::from_bools(nine);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Too many dimensions: 9 (max=8)");
  EXPECT_EQ(err.error().kind(), ErrorKind::TooManyDimensions);
}

}  // namespace
}  // namespace voq
