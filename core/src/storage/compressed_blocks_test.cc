/*
 * Exercises building and reading a block-compressed body with filler bytes instead of real codec
 * output, since neither the builder nor the lookup decodes a frame here. Frames go in through
 * `record_block`, which appends the bytes and fills one slot of a location pair; `finish` consumes
 * the builder and yields the `CompressedBlocks` that `block_frame` reads from. Errors come back as
 * values with a kind and an exact message, so the tests compare both.
 */
#include "storage/compressed_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

namespace voq {
namespace {

// The filter order matters to the callers: the finished body is expected to report two filters
// with BitShuffle first.
CodecItemInfo i16_info() {
  const Filter filters[] = {Filter::BitShuffle, Filter::ByteShuffle};
  return CodecItemInfo::from(canonical_dtype(ScalarKind::I16), filters);
}

// Each frame gets its own fill byte, so a single byte read back tells which block it belongs to.
std::vector<std::byte> bytes_of_len(size_t n, uint8_t fill) {
  return std::vector<std::byte>(n, std::byte{fill});
}

TEST(CompressedBodyBuilder, StartsWithZeroRecordsForEveryBlock) {
  struct Case {
    uint64_t blocks;
    std::vector<uint32_t> shape;
    size_t records;
    uint32_t block_size;
  };
  // One record covers two blocks, so the record count is the block count halved and rounded up: 3
  // blocks need 2 records and 5 need 3. The largest shape works because 65535 * 65537 is exactly
  // 2^32 - 1.
  const Case cases[] = {
      {3, {2, 3}, 2, 6},
      {5, {4}, 3, 4},
      {0, {2, 3}, 0, 6},
      {1, {}, 1, 1},                        // 0-d: one block of one item
      {1, {65535, 65537}, 1, 4294967295u},  // the largest block
  };
  for (const Case& c : cases) {
    Result<CompressedBodyBuilder> builder =
        CompressedBodyBuilder::create(c.blocks, c.shape, i16_info());
    ASSERT_TRUE(builder.has_value());
    EXPECT_EQ(builder->block_size(), c.block_size);
    EXPECT_EQ(builder->block_count(), c.blocks);
    EXPECT_EQ(builder->locations().size(), c.records);
    for (const BlockLocationPair& pair : builder->locations()) EXPECT_EQ(pair, BlockLocationPair{});
    EXPECT_TRUE(builder->data().empty());
  }
}

TEST(CompressedBodyBuilder, RefusesBlocksOfMoreThanU32MaxItems) {
  // 65536 * 65536 is 2^32, one past the limit. With the trailing 0 the final product would be 0,
  // which a check made only at the end would accept.
  const std::vector<uint32_t> shapes[] = {
      {65536, 65536},
      {65536, 65536, 0},  // checked after every factor, not only at the end
      {4294967295u, 2},
  };
  for (const std::vector<uint32_t>& shape : shapes) {
    Result<CompressedBodyBuilder> builder = CompressedBodyBuilder::create(1, shape, i16_info());
    ASSERT_FALSE(builder.has_value());
    EXPECT_EQ(builder.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(builder.error().message(),
              format("block shape {} has too many items for a block", shape));
  }
}

TEST(CompressedBodyBuilder, RecordsBlocksBackToBackInCallOrder) {
  // An empty shape means one item per block, yet frames of 10, 20 and 5 bytes are accepted: the
  // frame length is independent of the block size.
  Result<CompressedBodyBuilder> builder = CompressedBodyBuilder::create(3, {}, i16_info());
  ASSERT_TRUE(builder.has_value());
  ASSERT_TRUE(builder->record_block(0, bytes_of_len(10, 0xA0)).has_value());
  ASSERT_TRUE(builder->record_block(1, bytes_of_len(20, 0xA1)).has_value());
  ASSERT_TRUE(builder->record_block(2, bytes_of_len(5, 0xA2)).has_value());
  EXPECT_EQ(builder->data().size(), 35u);
  // A pair lists both offsets first and then both lengths, so this reads as block 0 at 0 for 10
  // bytes and block 1 at 10 for 20 bytes.
  EXPECT_EQ(builder->locations()[0], (BlockLocationPair{{0, 10}, {10, 20}}));
  // Block 2 is slot 0 of record 1 and starts at 10 + 20 = 30. With an odd block count the unused
  // slot 1 stays zero.
  EXPECT_EQ(builder->locations()[1], (BlockLocationPair{{30, 0}, {5, 0}}));
  EXPECT_EQ(builder->data()[30], std::byte{0xA2});

  Result<CompressedBodyBuilder> reversed = CompressedBodyBuilder::create(2, {}, i16_info());
  ASSERT_TRUE(reversed.has_value());
  ASSERT_TRUE(reversed->record_block(1, bytes_of_len(7, 0xB1)).has_value());
  ASSERT_TRUE(reversed->record_block(0, bytes_of_len(3, 0xB0)).has_value());
  // Offsets follow the order of the calls, slots follow the block index: block 1 came first and
  // sits at 0 for 7 bytes, block 0 follows at 7 for 3 bytes.
  EXPECT_EQ(reversed->locations()[0], (BlockLocationPair{{7, 0}, {3, 7}}));

  Result<CompressedBlocks> blocks = std::move(*reversed).finish();
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->nitems(), 2u);
  EXPECT_EQ(blocks->block_count(), 2u);
  EXPECT_EQ(blocks->dtype(), canonical_dtype(ScalarKind::I16));
  EXPECT_EQ(blocks->item_info().filter_list().size(), 2u);
  EXPECT_EQ(blocks->item_info().filters[0], Filter::BitShuffle);
  ASSERT_TRUE(blocks->block_frame(0).has_value());
  EXPECT_EQ(blocks->block_frame(0)->size(), 3u);
  // The data begins with block 1's 0xB1 bytes, so getting 0xB0 shows that the lookup goes through
  // the location record.
  EXPECT_EQ((*blocks->block_frame(0))[0], std::byte{0xB0});
}

TEST(CompressedBodyBuilder, RefusesFramesOfFourGibibytes) {
  // Address space for a 2^32-byte frame, never touched: the length is refused
  // before any byte is read.
  const size_t huge = size_t{1} << 32;
  // PROT_NONE makes any access to the range fault, so reading even one byte of the frame would
  // crash the test.
  void* memory = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Result<CompressedBodyBuilder> builder = CompressedBodyBuilder::create(2, {}, i16_info());
  ASSERT_TRUE(builder.has_value());
  const Status status =
      builder->record_block(1, std::span<const std::byte>(static_cast<std::byte*>(memory), huge));
  // Unmapped ahead of the status checks, because a failing ASSERT returns from the test at once
  // and would skip it.
  munmap(memory, huge);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(status.error().message(),
            "compressed block 1 of 4294967296 bytes is too large: a block holds at most "
            "4294967295 bytes");
  // A refused frame leaves no trace: no bytes are appended and the block's slot keeps its zeros.
  EXPECT_TRUE(builder->data().empty());
  EXPECT_EQ(builder->locations()[0], BlockLocationPair{});
}

TEST(CompressedBlocks, RefusesBlockSizeZero) {
  Result<CompressedBlocks> blocks = CompressedBlocks::create(AlignedVec(8), {}, 0, 0, i16_info());
  ASSERT_FALSE(blocks.has_value());
  EXPECT_EQ(blocks.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(blocks.error().message(), "block_size must be > 0");
}

TEST(CompressedBlocks, LocationsOutsideTheDataAreInvalidArchive) {
  AlignedVec data(8);
  data.append(bytes_of_len(100, 0));
  constexpr uint64_t MAX = UINT64_MAX;
  // Read by columns, blocks 0 to 5 are (0, 100), (90, 10), (100, 0), (101, 0), (90, 11) and (MAX,
  // 2). Block 4 ends at 101 in 100 bytes of data; for block 5, offset plus length would wrap round
  // to 1 and look in range.
  std::vector<BlockLocationPair> table = {
      {{0, 90}, {100, 10}},  // the whole data; the last 10 bytes
      {{100, 101}, {0, 0}},  // empty frame at the end; offset past the end
      {{90, MAX}, {11, 2}},  // one byte too long; a range that would wrap
  };
  // Creation succeeds despite the bad entries; each location is checked when its block is asked
  // for. Seven blocks of 4 items give the 28 items below.
  Result<CompressedBlocks> blocks =
      CompressedBlocks::create(std::move(data), std::move(table), 7, 4, i16_info());
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->nitems(), 28u);
  // Block 6 needs record 3, but the table ends at record 2; it fails with the same error as a bad
  // range.
  const bool inside[] = {true, true, true, false, false, false, false};
  for (uint64_t i = 0; i < 7; ++i) {
    Result<std::span<const std::byte>> frame = blocks->block_frame(i);
    EXPECT_EQ(frame.has_value(), inside[i]) << "block " << i;
    if (!frame.has_value()) {
      EXPECT_EQ(frame.error().kind(), ErrorKind::InvalidArchive);
      EXPECT_EQ(frame.error().message(),
                "invalid block location: an (offset, len) pair is out of bounds");
    }
  }
  EXPECT_FALSE(blocks->block_frame(8).has_value());  // no record at all
}

}  // namespace
}  // namespace voq
