/*
 * Holds a compressed body and builds one. A builder appends frames to a single byte area in
 * whatever order they arrive and notes each one's place in a table sized up front; finishing moves
 * both into an immutable body, which then finds a block's frame by its number. Bodies over mapped
 * windows skip the builder but answer through the same accessors. Locations are not checked when a
 * body is made, so block_frame tests the range on every lookup.
 */
#include "storage/compressed_blocks.h"

#include <new>

#include <algorithm>
#include <limits>
#include <utility>

#include "panic.h"
#include "read_context.h"

namespace voq {

CodecItemInfo CodecItemInfo::from(Dtype dtype, std::span<const Filter> filters) {
  // Must come before the copy: the array has exactly FILTERS_MAX slots, and a longer list would be
  // written past its end.
  VOQ_ASSERT(filters.size() <= FILTERS_MAX, "assertion failed: filters.len() <= 4");
  CodecItemInfo info{std::move(dtype)};
  info.filter_count = static_cast<uint8_t>(filters.size());
  std::copy(filters.begin(), filters.end(), info.filters.begin());
  return info;
}

// dtype_ is declared before item_info_ and so is initialised first; it copies the dtype while
// item_info is still whole. Swapping the two members in the class would make it copy from a
// moved-from object.
CompressedBlocks::CompressedBlocks(BodyBytes bytes, uint64_t nitems, uint32_t block_size,
                                   CodecItemInfo item_info)
    : bytes_(std::move(bytes)),
      dtype_(item_info.dtype),
      item_info_(std::move(item_info)),
      nitems_(nitems),
      block_size_(block_size) {}

// The span borrows from whichever alternative is held, so it must not outlive the body.
std::span<const std::byte> CompressedBlocks::data() const {
  if (const auto* mapped = std::get_if<MappedBodyBytes>(&bytes_)) return mapped->data;
  return std::get<OwnedBodyBytes>(bytes_).data.bytes();
}

std::span<const BlockLocationPair> CompressedBlocks::locations() const {
  if (const auto* mapped = std::get_if<MappedBodyBytes>(&bytes_)) return mapped->locations;
  return std::get<OwnedBodyBytes>(bytes_).locations;
}

// Derived by division, not stored. The unchecked factories accept a block size of 0, which makes
// nitems 0 too; the guard then avoids a division by zero.
uint64_t CompressedBlocks::block_count() const {
  return block_size_ == 0 ? 0 : nitems_ / block_size_;
}

// Block 5 is slot 1 of record 2. The bound is the table's length, not the block count: with 9
// blocks there are 5 records, so asking for block 9 still yields the spare slot's zeros, and only
// block 10 yields nothing.
std::optional<BlockLocation> CompressedBlocks::block_location(uint64_t i) const {
  std::span<const BlockLocationPair> table = locations();
  if (i / 2 >= table.size()) return std::nullopt;
  const BlockLocationPair& pair = table[i / 2];
  return BlockLocation{pair.offsets[i % 2], pair.lengths[i % 2]};
}

Result<std::span<const std::byte>> CompressedBlocks::block_frame(uint64_t i) const {
  std::optional<BlockLocation> location = block_location(i);
  std::span<const std::byte> bytes = data();
  // Written so that neither side can wrap: offset <= size, then len <= rest.
  if (!location.has_value() || location->offset > bytes.size() ||
      location->len > bytes.size() - location->offset) [[unlikely]] {
    return fail(ErrorKind::InvalidArchive,
                "invalid block location: an (offset, len) pair is out of bounds");
  }
  return bytes.subspan(static_cast<size_t>(location->offset), location->len);
}

CompressedBlocks CompressedBlocks::from_owned(AlignedVec data,
                                              std::vector<BlockLocationPair> locations,
                                              uint64_t block_count, uint32_t block_size,
                                              CodecItemInfo item_info) {
  // A wrapped product would also falsify block_count(), which divides it again, so overflow stops
  // here.
  const uint64_t nitems = checked_mul_or_panic(block_count, block_size);
  return CompressedBlocks(OwnedBodyBytes{std::move(data), std::move(locations)}, nitems, block_size,
                          std::move(item_info));
}

CompressedBlocks CompressedBlocks::from_mapped(MappedBodyBytes windows, uint64_t block_count,
                                               uint32_t block_size, CodecItemInfo item_info) {
  const uint64_t nitems = checked_mul_or_panic(block_count, block_size);
  return CompressedBlocks(std::move(windows), nitems, block_size, std::move(item_info));
}

Result<CompressedBlocks> CompressedBlocks::create(AlignedVec data,
                                                  std::vector<BlockLocationPair> locations,
                                                  uint64_t block_count, uint32_t block_size,
                                                  CodecItemInfo item_info) {
  // The block count survives only as nitems / block_size, so a size of 0 would lose it.
  if (block_size == 0) return fail(ErrorKind::InvalidArgument, "block_size must be > 0");
  return CompressedBlocks::from_owned(std::move(data), std::move(locations), block_count,
                                      block_size, std::move(item_info));
}

// Leaves the location table empty. record_block indexes that table without a check of its own, so
// create must install it before handing the builder out.
CompressedBodyBuilder::CompressedBodyBuilder(uint64_t block_count, uint32_t block_size,
                                             CodecItemInfo item_info)
    : item_info_(std::move(item_info)), block_count_(block_count), block_size_(block_size) {}

Result<std::vector<BlockLocationPair>> new_location_table(uint64_t block_count,
                                                          ReadContext* ctx) {
  const uint64_t records = location_records_for(block_count);
  // The table is as long as the grid has blocks. A huge lazy array (a
  // broadcast scalar, say) can ask for more than memory holds: that is the
  // caller's error, reported before anything is read or written.
  std::vector<BlockLocationPair> table;
  // Tested first because reserve throws length_error, not bad_alloc, for a request above max_size,
  // and that would escape the handler below. It also makes the casts to size_t lossless.
  bool held = records <= table.max_size();
  if (held) {
    try {
      table.reserve(static_cast<size_t>(records));
    } catch (const std::bad_alloc&) {
      held = false;
    }
  }
  if (!held) {
    return fail(ErrorKind::InvalidArgument, "block count {} is too large for a location table",
                block_count);
  }
  // Filled a slice at a time (within the capacity, so nothing moves) with
  // an interrupt poll after each.
  constexpr size_t SLICE_RECORDS = size_t{1} << 18;
  // For 600000 blocks, 300000 records are filled in two steps, 262144 and then 37856. New records
  // are value-initialised, hence zero. With no blocks the loop does not run and the table is
  // empty.
  while (table.size() < records) {
    table.resize(std::min<size_t>(static_cast<size_t>(records), table.size() + SLICE_RECORDS));
    if (ctx != nullptr) VOQ_TRY_STATUS(ctx->poll_interrupt());
  }
  return table;
}

// An empty block shape leaves the product at 1. An extent of 0 passes here with a block size of 0
// and is refused only by finish().
Result<CompressedBodyBuilder> CompressedBodyBuilder::create(uint64_t block_count,
                                                            std::span<const uint32_t> block_shape,
                                                            CodecItemInfo item_info,
                                                            ReadContext* ctx) {
  // Checked after every factor: a product that passed 2^32 - 1 once must not
  // come back below it through a later factor of 0.
  uint64_t block_size = 1;
  for (uint32_t extent : block_shape) {
    block_size *= extent;  // both factors < 2^32: no 64-bit overflow
    // For extents 65536, 65536, 0 the product reaches 2^32 at the second factor and is refused
    // there; a check after the loop would see only 0. Stopping here also keeps the running factor
    // below 2^32 for the next multiplication.
    if (block_size > std::numeric_limits<uint32_t>::max()) {
      return fail(ErrorKind::InvalidArgument, "block shape {} has too many items for a block",
                  block_shape);
    }
  }
  VOQ_TRY(std::vector<BlockLocationPair> table, new_location_table(block_count, ctx));
  CompressedBodyBuilder builder(block_count, static_cast<uint32_t>(block_size),
                                std::move(item_info));
  builder.locations_ = std::move(table);
  return builder;
}

// Frames lie in order of arrival, not of block number. If block 3 comes first with 10 bytes, slot
// 1 of record 1 gets offset 0 and length 10; block 0 with 4 bytes then gets offset 10. Recording a
// block again redirects its slot, and the earlier bytes stay in the data. Calls share the data and
// the table without locking, so they must not overlap.
Status CompressedBodyBuilder::record_block(uint64_t i, std::span<const std::byte> frame) {
  VOQ_ASSERT(i < block_count_, "assertion failed: block index < block count");
  // Lengths are stored in 32 bits. Refusing before the append leaves the data and the table as
  // they were.
  if (frame.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(ErrorKind::InvalidArgument,
                "compressed block {} of {} bytes is too large: a block holds at most {} bytes", i,
                frame.size(), std::numeric_limits<uint32_t>::max());
  }
  // Read before the append, when the length is still the position at which this frame will start.
  const uint64_t offset = data_.len();
  data_.append(frame);
  BlockLocationPair& pair = locations_[static_cast<size_t>(i / 2)];
  pair.offsets[i % 2] = offset;
  pair.lengths[i % 2] = static_cast<uint32_t>(frame.size());
  return {};
}

// Callable only on an rvalue, since it moves the data and table out. It does not check that each
// block was recorded: a block left out keeps its zero location and reads back as an empty frame.
Result<CompressedBlocks> CompressedBodyBuilder::finish() && {
  return CompressedBlocks::create(std::move(data_), std::move(locations_), block_count_,
                                  block_size_, std::move(item_info_));
}

}  // namespace voq
