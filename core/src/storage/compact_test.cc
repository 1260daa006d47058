/*
 * Exercises the block-compressed storage from outside: its answers to the storage queries, reads
 * through an array handle, decoding of single blocks, and the refusal of bodies that do not fit
 * their grid. Small u16 arrays go through the helpers, which cut them into padded blocks, compress
 * each block and record the frames; where the location table or the counts must be wrong, the body
 * is put together by hand. Expected bytes are then taken from the same row-major source the blocks
 * were cut from.
 */
#include "storage/compact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/compact_testing.h"

namespace voq {
namespace {

const Dtype& u16() {
  return canonical_dtype(ScalarKind::U16);
}

// Item i holds 3 * i + 1, so item 34 is 103. The step of 3 is odd, so the values stay distinct for
// up to 65536 items, and a block or row read from the wrong place shows up as a mismatch.
std::vector<std::byte> iota_u16(size_t count) {
  std::vector<std::byte> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t v = static_cast<uint16_t>(i * 3 + 1);
    std::memcpy(bytes.data() + 2 * i, &v, 2);
  }
  return bytes;
}

// The 5 x 7 array in 2 x 3 blocks divides evenly in neither dimension: the grid is ceil(5 / 2) by
// ceil(7 / 3), 3 x 3 = 9 blocks of 6 items. That makes 54 stored items for 35 in the array.
TEST(Compact, AnswersTheStorageOperations) {
  const std::vector<uint64_t> shape = {5, 7};
  const std::vector<uint32_t> block = {2, 3};
  const Filter shuffle[] = {Filter::ByteShuffle};
  const Compact compact = testing::make_compact(iota_u16(35), u16(), shape, block, shuffle);

  EXPECT_EQ(std::vector<uint64_t>(compact.shape().begin(), compact.shape().end()), shape);
  EXPECT_EQ(compact.dtype(), u16());
  EXPECT_EQ(compact.blocks().block_count(), 9u);
  EXPECT_EQ(compact.blocks().nitems(), 54u);  // edge blocks are stored whole
  const StorageParamsView params = compact.params();
  EXPECT_EQ(params.flags, STORAGE_FLAG_COMPRESSED);
  EXPECT_EQ(params.hint.total_weight, 8.0f);
  EXPECT_EQ(params.hint.block_shape, (BlockShape{2, 3}));
  const StorageDescription description = compact.describe();
  EXPECT_EQ(description.name, "Compact");
  EXPECT_TRUE(description.inputs.empty());
  EXPECT_FALSE(compact.memory_range().has_value());  // its memory is its own

  // Taken before the inner scope so the two counts can be compared: the encoded view holds one
  // more reference to the shared params while it lives, and gives it back when the scope closes.
  const long shared_uses = params.shared.use_count();
  {
    const std::optional<EncodedBlocks> encoded = compact.encoded_blocks();
    ASSERT_TRUE(encoded.has_value());
    // Borrowed, not copied.
    EXPECT_EQ(encoded->data.data(), compact.blocks().data().data());
    EXPECT_EQ(encoded->data.size(), compact.blocks().data().size());
    EXPECT_EQ(encoded->locations.data(), compact.blocks().locations().data());
    // Each record locates two blocks, so nine blocks take five records and the second slot of the
    // last one belongs to no block.
    EXPECT_EQ(encoded->locations.size(), 5u);
    EXPECT_EQ(encoded->dtype, u16());
    EXPECT_EQ(encoded->item_dtype, u16());
    ASSERT_EQ(encoded->filter_list().size(), 1u);
    EXPECT_EQ(encoded->filter_list()[0], Filter::ByteShuffle);
    EXPECT_EQ(encoded->nitems, 54u);
    EXPECT_EQ(encoded->block_size, 6u);
    EXPECT_EQ(encoded->params.flags, STORAGE_FLAG_COMPRESSED);
    EXPECT_EQ(encoded->shape, Dims::from(shape));
    EXPECT_EQ(params.shared.use_count(), shared_uses + 1);
  }
  EXPECT_EQ(params.shared.use_count(), shared_uses);
}

// The region [2, 6) crosses the block border at 4, so items 2 and 3 come from block 0 and items 4
// and 5 from block 1, whose other two items are padding. The result must equal the 8 source bytes
// starting at byte 4.
TEST(Compact, ArrayHandleReadsThroughTheStorage) {
  const std::vector<uint64_t> shape = {6};
  const std::vector<uint32_t> block = {4};
  const std::vector<std::byte> values = iota_u16(6);
  const ArrayRef array = new_array(testing::make_compact(values, u16(), shape, block));
  EXPECT_EQ(array.meta().params.flags, STORAGE_FLAG_COMPRESSED);
  EXPECT_EQ(array.meta().dtype, u16());
  EXPECT_TRUE(array.encoded_blocks().has_value());
  ReadContext ctx;
  const Region region = {{2, 6}};
  Result<StridedBuf> view = array.read(region, ctx, nullptr);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::memcmp(view->data().data(), values.data() + 4, 8), 0);
}

TEST(Compact, DecodeBlockWantsExactlyOneBlock) {
  const std::vector<uint64_t> shape = {5, 7};
  const std::vector<uint32_t> block = {2, 3};
  const std::vector<std::byte> values = iota_u16(35);
  const Compact compact = testing::make_compact(values, u16(), shape, block);
  ReadContext ctx;
  // A block is 6 items of 2 bytes, so 11 and 13 miss the required 12 by one on either side: a
  // longer buffer is refused just like a shorter one.
  for (size_t len : {11u, 13u}) {
    std::vector<std::byte> dst(len, std::byte{0x5A});
    const Status status = compact.decode_block(8, dst, ctx);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), ErrorKind::InvalidBufferSize);
    EXPECT_EQ(status.error().message(),
              format("Buffer size does not match block size: got {}, expected 12", len));
    // The fill byte must survive everywhere, which shows that the size is checked before anything
    // is written.
    for (std::byte b : dst) ASSERT_EQ(b, std::byte{0x5A});
  }
  // Block 8 holds the array's item (4, 6) as its item (0, 0); the rest is
  // padding outside the array.
  std::vector<std::byte> dst(12);
  // Block 8 is grid cell (2, 2), whose first item is (4, 6), number 4 * 7 + 6 = 34 in row-major
  // order.
  ASSERT_TRUE(compact.decode_block(8, dst, ctx).has_value());
  EXPECT_EQ(std::memcmp(dst.data(), values.data() + 2 * 34, 2), 0);
  // Byte 2 begins item (0, 1) of the block, which would be column 7 of the array; it holds the
  // default pad byte of raw_blocks.
  EXPECT_EQ(dst[2], std::byte{0xEE});
}

TEST(Compact, BlockLocationsOutsideTheDataFailTheRead) {
  // A damaged body: block 1 claims bytes past the end of the data.
  const std::vector<uint64_t> shape = {8};
  const std::vector<uint32_t> block = {4};
  const std::vector<std::byte> values = iota_u16(8);
  const auto frames =
      testing::compress_blocks(testing::raw_blocks(values, 2, shape, block), u16(), {});
  AlignedVec data(8);
  data.append(frames[0]);
  data.append(frames[1]);
  const uint32_t len0 = static_cast<uint32_t>(frames[0].size());
  const uint32_t len1 = static_cast<uint32_t>(frames[1].size());
  // Both blocks share one record. Block 1 starts where block 0 ends, and its length is one byte
  // more than what is left, the smallest overrun possible.
  std::vector<BlockLocationPair> table = {{{0, len0}, {len0, len1 + 1}}};
  // Neither this create nor the one for the storage compares locations with the data bytes, so the
  // damage comes to light only when a read asks for block 1.
  Result<CompressedBlocks> blocks = CompressedBlocks::create(std::move(data), std::move(table), 2,
                                                             4, CodecItemInfo::from(u16(), {}));
  ASSERT_TRUE(blocks.has_value());
  Result<Compact> compact =
      Compact::create(std::move(*blocks), testing::pinned_block_params(block), shape);
  ASSERT_TRUE(compact.has_value());

  ReadContext ctx;
  // Touches block 0 alone, so the read succeeds: a bad location fails only the reads that need its
  // block.
  const Region first = {{0, 4}};
  EXPECT_TRUE(compact->read(first, ctx, nullptr).has_value());
  const Region both = {{2, 6}};
  Result<StridedBuf> view = compact->read(both, ctx, nullptr);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind(), ErrorKind::InvalidArchive);
  EXPECT_EQ(view.error().message(),
            "invalid block location: an (offset, len) pair is out of bounds");
  // The failed read must hand back whatever buffers it took from the context's pool.
  EXPECT_EQ(ctx.pool().outstanding(), 0u);
}

TEST(Compact, CreateRefusesBodiesThatDoNotFitTheGrid) {
  const std::vector<uint64_t> shape = {8};
  const std::vector<uint32_t> block = {4};
  struct Case {
    uint64_t blocks;
    uint32_t block_size;
    size_t records;
    std::string message;
  };
  // Each case breaks one check and satisfies those named before it. Four blocks of 2 items give
  // the right total of 8, so only the block size can be at fault; three blocks of 4 give 12 items
  // instead of 8; the last has matching counts but one record too many, so a table that is too
  // long is refused as well.
  const Case cases[] = {
      {4, 2, 2, "compressed body has block_size 2 but block shape [4] holds 4 items"},
      {3, 4, 2, "compressed body holds 12 items but the block grid has 2 blocks of 4 items"},
      {2, 4, 2, "compressed body has 2 block location records but 2 blocks need 1"},
  };
  for (const Case& c : cases) {
    Result<CompressedBlocks> blocks =
        CompressedBlocks::create(AlignedVec(8), std::vector<BlockLocationPair>(c.records), c.blocks,
                                 c.block_size, CodecItemInfo::from(u16(), {}));
    ASSERT_TRUE(blocks.has_value());
    Result<Compact> compact =
        Compact::create(std::move(*blocks), testing::pinned_block_params(block), shape);
    ASSERT_FALSE(compact.has_value());
    EXPECT_EQ(compact.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(compact.error().message(), c.message);
  }

  // The params resolution's own error passes up unchanged.
  Result<CompressedBlocks> blocks = CompressedBlocks::create(
      AlignedVec(8), std::vector<BlockLocationPair>(1), 2, 4, CodecItemInfo::from(u16(), {}));
  ASSERT_TRUE(blocks.has_value());
  const uint32_t zero_block[] = {0};
  ArrayParams params = testing::pinned_block_params(zero_block);
  // The expected error is obtained by calling the resolver directly with the same arguments, which
  // keeps its wording out of this test.
  const Result<StorageParams> resolved = resolve_leaf_params(params, shape, u16(), 1);
  ASSERT_FALSE(resolved.has_value());
  Result<Compact> compact = Compact::create(std::move(*blocks), params, shape);
  ASSERT_FALSE(compact.has_value());
  EXPECT_EQ(compact.error().kind(), resolved.error().kind());
  EXPECT_EQ(compact.error().message(), resolved.error().message());
}

}  // namespace
}  // namespace voq
