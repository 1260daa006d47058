#include "storage/leaf_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace voq {
namespace {

TEST(LeafSupport, ParamsDefaults) {
  ArrayParams none;
  apply_leaf_params_defaults(none, 3);
  EXPECT_EQ(none.block_shape_fixed_dims, Bitmap::filled(3, false));
  EXPECT_EQ(none.block_shape, (BlockShape{1, 1, 1}));

  ArrayParams shaped;
  shaped.block_shape = BlockShape{4, 5};
  apply_leaf_params_defaults(shaped, 2);
  EXPECT_EQ(shaped.block_shape_fixed_dims, Bitmap::filled(2, false));
  EXPECT_EQ(shaped.block_shape, (BlockShape{4, 5}));

  // Pinned dimensions given by the caller leave everything as it is, even
  // when the block shape is missing (the resolution then reports that).
  ArrayParams pinned;
  pinned.block_shape_fixed_dims = Bitmap(0b10, 2);
  const ArrayParams before = pinned;
  apply_leaf_params_defaults(pinned, 2);
  EXPECT_EQ(pinned, before);
}

TEST(LeafSupport, OutMustHoldTheRegion) {
  struct Case {
    std::vector<uint64_t> extents;
    std::vector<int64_t> strides;
    size_t len;
    uint64_t itemsize;
    bool fits;
  };
  constexpr int64_t big = int64_t{1} << 62;
  const std::vector<Case> cases = {
      {{3, 4}, {16, 4}, 48, 4, true},
      {{3, 4}, {16, 4}, 47, 4, false},
      {{3, 4}, {4, 12}, 48, 4, true},  // column-major
      {{3, 4}, {32, 4}, 80, 4, true},  // padded rows: the last needs no padding
      {{3, 4}, {32, 4}, 79, 4, false},
      {{3, 4}, {0, 4}, 16, 4, true},     // repeated rows
      {{3, 4}, {16, -4}, 48, 4, false},  // reaches before the start
      {{2, 0}, {16, 4}, 0, 4, true},     // empty: nothing is written
      {{}, {}, 4, 4, true},
      {{}, {}, 3, 4, false},
      {{2}, {4}, 2, 4, false},                   // smaller than one item
      {{3}, {big}, 64, 1, false},                // offsets past 2^63
      {{~uint64_t{0}, 2}, {0, 8}, 16, 8, true},  // any extent repeats in place
      {{~uint64_t{0}}, {1}, 64, 1, false},
      {{3, 4}, {4}, 48, 4, false},  // a stride missing
  };
  for (const Case& c : cases) {
    std::vector<std::byte> bytes(c.len);
    const StridedBuf out = StridedBuf::writable_borrow(bytes, c.strides);
    const Status status = check_out_covers_region(out, c.extents, c.itemsize);
    EXPECT_EQ(status.has_value(), c.fits) << format("{} {} {}", c.extents, c.strides, c.len);
    if (!status.has_value()) {
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
    }
  }
}

}  // namespace
}  // namespace voq
