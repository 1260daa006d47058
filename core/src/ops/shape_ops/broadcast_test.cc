/*
 * Checks the stretching view from creation to full reads: shapes and errors, the layout hint, and
 * what reaches the input. The arrays of counting_array hold their element index as value and log
 * the regions read from them, so the tests can compare both the values and the exact reads.
 */
#include "ops/shape_ops/broadcast.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "region_read.h"

namespace voq::testing {
namespace {

TEST(Broadcast, ShapesAndErrors) {
  struct Case {
    U64s input;
    U64s target;
    const char* error;  // null: the view has the target shape
  };
  // Only an extent of 1 stretches, and it may go to 0, but 0 cannot go back to 1. In the last case
  // the element count, 2^32 * 2^32 = 2^64, overflows by itself before the item size of 4 matters.
  const Case cases[] = {
      {{1, 3}, {4, 3}, nullptr},
      {{1, 3}, {0, 3}, nullptr},
      {{1, 1}, {5, 7}, nullptr},
      {{}, {}, nullptr},
      {{1, 3}, {3}, "broadcast new_shape has 1 dims but array has 2 dims"},
      {{0, 3}, {1, 3}, "cannot broadcast dim 0 from length 0 to length 1"},
      {{2, 3}, {4, 3}, "cannot broadcast dim 0 from length 2 to length 4"},
      {{1, 2}, {3, 5}, "cannot broadcast dim 1 from length 2 to length 5"},
      // u32: 2^62 items of 4 bytes overflow 64 bits.
      {{1},
       {uint64_t{1} << 62},
       "shape has overflowed u64 product with itemsize 4: [4611686018427387904]"},
      {{1, 1},
       {uint64_t{1} << 32, uint64_t{1} << 32},
       "shape has overflowed u64 product with itemsize 4: [4294967296, 4294967296]"},
  };
  for (const Case& c : cases) {
    testing::LoggedArray a = counting_array(c.input);
    Result<Broadcast> view = Broadcast::create(a.array, c.target);
    if (c.error != nullptr) {
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().message(), c.error);
      EXPECT_EQ(view.error().kind(), ErrorKind::InvalidShapeOperation);
      EXPECT_EQ(a.array.use_count(), 1) << "the input is released on failure";
      continue;
    }
    ASSERT_TRUE(view.has_value()) << view.error().message();
    EXPECT_EQ(U64s(view->shape().begin(), view->shape().end()), c.target);
  }
}

TEST(Broadcast, HintGivesStretchedDimsFullWeightUnpinned) {
  // Dimension 2 also has extent 1 but its target is 1, so it keeps its weight of 30 and its pin;
  // only bit 0 is cleared, 0b111 to 0b110. At 65535, dimension 0 moves to the end of the weight
  // order.
  const LayoutHint in =
      make_layout_hint(std::vector<uint32_t>{1, 3, 1}, Bitmap(0b111, 3),
                       std::vector<uint16_t>{10, 20, 30}, std::vector<uint8_t>{0, 1, 2}, 8.0f);
  Broadcast view = *Broadcast::create(counting_array({1, 3, 1}, 3, in).array, U64s{5, 3, 1});
  const LayoutHint& hint = view.params().hint;
  EXPECT_EQ(hint.block_shape, (BlockShape{1, 3, 1}));
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b110, 3));
  EXPECT_EQ(hint.dim_weights, (DimWeights{65535, 20, 30}));
  EXPECT_EQ(hint.weight_order, (DimList{1, 2, 0}));
  EXPECT_EQ(hint.total_weight, 8.0f);
  EXPECT_EQ(view.params().flags, 0) << "never read in one call";
  EXPECT_EQ(view.stretched()[0], true);
  EXPECT_EQ(view.stretched()[2], false);
}

TEST(Broadcast, ReadsOneSlabAndRepeatsItByStrideZero) {
  testing::LoggedArray a = counting_array({1, 4});
  Broadcast view = *Broadcast::create(a.array, U64s{5, 4});
  // Two rows by columns 1..4 of an input holding 0, 1, 2, 3: each row gives 1, 2, 3, and the input
  // sees rows 0..1 in place of 1..3.
  const Region rows{{1, 3}, {1, 4}};
  EXPECT_EQ(read_both_ways(view, rows), (U32s{1, 2, 3, 1, 2, 3}));
  ASSERT_FALSE(a.log->regions.empty());
  EXPECT_EQ(a.log->regions[0], (Region{{0, 1}, {1, 4}}));

  ReadContext ctx;
  StridedBuf answer = *view.read(rows, ctx, nullptr);
  EXPECT_EQ(answer.strides(), (StridedBuf::StrideList{0, 4}));

  // The log still holds the reads above, so without clearing it the check for no reads would fail.
  a.log->regions.clear();
  EXPECT_EQ(view.read(Region{{2, 2}, {0, 4}}, ctx, nullptr)->ndim(), 2u);
  EXPECT_TRUE(a.log->regions.empty()) << "an empty region reads nothing";
  EXPECT_EQ(view.read(Region{{0, 6}, {0, 4}}, ctx, nullptr).error().message(),
            "Index range 0..6 out of bounds for shape dimension 0 with size 5");
}

TEST(Broadcast, RefusesACallerBufferTooSmallForTheRegion) {
  testing::LoggedArray a = counting_array({1, 4});
  Broadcast view = *Broadcast::create(a.array, U64s{5, 4});
  // Four u32 values are 16 bytes, while three rows at a stride of 16 need 48.
  std::vector<uint32_t> values(4);
  // Room for one row, asked for three.
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)),
                                               std::vector<int64_t>{16, 4});
  ReadContext ctx;
  Result<StridedBuf> read = view.read(Region{{0, 3}, {0, 4}}, ctx, &out);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::InvalidArgument);
  // The buffer check comes before the input read, so nothing was logged.
  EXPECT_TRUE(a.log->regions.empty());
}

TEST(Broadcast, OverInsertedDimsReadsThroughTheEmbeddedView) {
  testing::LoggedArray a = counting_array({3});
  InsertDim inserted = *InsertDim::create(a.array, U64s{0, 0});  // (1, 1, 3)
  ArrayRef view = new_array(*Broadcast::create(std::move(inserted), U64s{2, 2, 3}));
  const Broadcast& storage = static_cast<const Broadcast&>(view.as_storage());
  EXPECT_TRUE(storage.over_inserted_dims());
  EXPECT_EQ(storage.describe().name, "Broadcast");
  ASSERT_EQ(storage.describe().inputs.size(), 1u);
  EXPECT_EQ(storage.describe().inputs[0]->describe().name, "InsertDim");
  EXPECT_EQ(view.meta().dtype, testing::u32());
  // The stretch narrows the first two dimensions to 0..1 and the insert view drops them, which
  // leaves 1..3 for the input; its values 1, 2 appear once for each of the two outer indices.
  EXPECT_EQ(read_both_ways(view, Region{{0, 2}, {1, 2}, {1, 3}}), (U32s{1, 2, 1, 2}));
  EXPECT_EQ(a.log->regions[0], (Region{{1, 3}}));
}

// A column stretched along the destination's rows is read in pieces that
// span whole rows (rows shorter than the read size): the column is read once,
// never once per strip of columns, and the rows are filled in runs as long as
// the region's.
TEST(Broadcast, ReadsOfAStretchedRowSpanTheWholeRow) {
  for (const uint64_t width : {16u, 1024u, 4096u}) {
    SCOPED_TRACE(width);
    // The element count stays at 2^20: width 16 has 65536 rows and width 4096 has 256.
    const uint64_t rows = (uint64_t{1} << 20) / width;
    const LoggedArray column = counting_array({rows, 1});
    const ArrayRef view = new_array(*Broadcast::create(column.array, U64s{rows, width}));
    const U64s extents = {rows, width};
    U32Destination dest(extents);
    const Region region{{0, rows}, {0, width}};
    ReadContext ctx;
    const Status status = read_array_region(view, region.span(), ctx, dest.buf);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    // Summing the lengths catches repeats: had the column been read again for a second strip of
    // columns, the total would exceed rows.
    uint64_t column_rows_read = 0;
    for (const Region& read : column.log->regions) column_rows_read += read[0].len();
    EXPECT_EQ(column_rows_read, rows);
    // Samples every 97th row at its last column, where the value is the row's index because the
    // column counts up from 0.
    for (uint64_t r = 0; r < rows; r += 97) {
      ASSERT_EQ(dest.values[r * width + width - 1], r) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace voq::testing
