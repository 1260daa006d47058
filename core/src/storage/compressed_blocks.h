// The compressed body of a block-compressed array: every block as one
// compressed frame, back to back in one byte area, the table that locates
// each block in it, and what the codec needs to decode a block.
//
// The two byte ranges are held by a `BodyBytes` alternative: the body owns
// them, or they are windows into a read-only memory map of an archive file;
// users see only `data()` and `locations()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "codec/codec_config.h"
#include "dtype.h"
#include "error.h"
#include "storage/encoded_blocks.h"
#include "util/aligned_vec.h"

namespace voq {

class ReadContext;

// How the stored blocks were encoded: the element dtype the codec sizes items
// by, and the filters applied before compression (undone in reverse order).
struct CodecItemInfo {
  Dtype dtype;
  uint8_t filter_count = 0;
  std::array<Filter, FILTERS_MAX> filters{};

  // More than FILTERS_MAX filters is an internal error.
  static CodecItemInfo from(Dtype dtype, std::span<const Filter> filters);
  std::span<const Filter> filter_list() const { return {filters.data(), filter_count}; }
};

// Data bytes and location table held in memory of the body's own.
struct OwnedBodyBytes {
  AlignedVec data{8};
  std::vector<BlockLocationPair> locations;
};

// Data bytes and location table inside memory the body does not own, such
// as a memory-mapped archive file; each window's owner keeps that memory
// alive (and with it the map) for as long as the body exists.
struct MappedBodyBytes {
  std::shared_ptr<const void> data_owner;
  std::span<const std::byte> data;
  std::shared_ptr<const void> locations_owner;
  std::span<const BlockLocationPair> locations;
};

using BodyBytes = std::variant<OwnedBodyBytes, MappedBodyBytes>;

// Where block i's frame lies: [offset, offset + len) of the data bytes.
struct BlockLocation {
  uint64_t offset = 0;
  uint32_t len = 0;
  friend bool operator==(const BlockLocation&, const BlockLocation&) = default;
};

// Immutable after construction. Block i is slot i % 2 of location record i/2;
// every block, edge blocks included, decodes to `block_size` items.
class CompressedBlocks {
 public:
  // An owned body from its parts, without checks; `dtype` is a copy of the
  // item info's. block_count * block_size overflowing 64 bits is an internal
  // error.
  static CompressedBlocks from_owned(AlignedVec data, std::vector<BlockLocationPair> locations,
                                     uint64_t block_count, uint32_t block_size,
                                     CodecItemInfo item_info);
  // A body over windows of memory held by their owners, without checks, as
  // `from_owned`.
  static CompressedBlocks from_mapped(MappedBodyBytes windows, uint64_t block_count,
                                      uint32_t block_size, CodecItemInfo item_info);
  // As `from_owned`; a block_size of 0 is InvalidArgument "block_size must be
  // > 0" (the arguments are released).
  static Result<CompressedBlocks> create(AlignedVec data, std::vector<BlockLocationPair> locations,
                                         uint64_t block_count, uint32_t block_size,
                                         CodecItemInfo item_info);

  CompressedBlocks(CompressedBlocks&&) = default;
  CompressedBlocks& operator=(CompressedBlocks&&) = default;

  const Dtype& dtype() const { return dtype_; }
  const CodecItemInfo& item_info() const { return item_info_; }
  std::span<const std::byte> data() const;
  std::span<const BlockLocationPair> locations() const;
  // Items of all blocks, edge padding included: block count * block_size.
  uint64_t nitems() const { return nitems_; }
  uint32_t block_size() const { return block_size_; }
  // nitems / block_size (0 when block_size is 0).
  uint64_t block_count() const;
  const BodyBytes& bytes() const { return bytes_; }

  // The location of block i; nothing when the table has no record for it.
  std::optional<BlockLocation> block_location(uint64_t i) const;
  // The frame of block i. InvalidArchive "invalid block location: an (offset,
  // len) pair is out of bounds" when its range leaves the data bytes (only a
  // damaged archive opened without the strict scan has such a block) or when
  // the table has no record for it.
  Result<std::span<const std::byte>> block_frame(uint64_t i) const;

 private:
  CompressedBlocks(BodyBytes bytes, uint64_t nitems, uint32_t block_size, CodecItemInfo item_info);

  BodyBytes bytes_;
  Dtype dtype_;
  CodecItemInfo item_info_;
  uint64_t nitems_;
  uint32_t block_size_;
};

// A zeroed location table for `block_count` blocks; InvalidArgument "block
// count {} is too large for a location table" when it cannot be held. A huge
// table takes long to fill: with `ctx`, its interrupt check is polled while
// it is filled (and its error returned).
Result<std::vector<BlockLocationPair>> new_location_table(uint64_t block_count,
                                                          ReadContext* ctx = nullptr);

// The owned body a compaction fills block by block, in any block order.
class CompressedBodyBuilder {
 public:
  // `block_size` is the product of `block_shape` (1 for none); a product above
  // 2^32 - 1 is InvalidArgument "block shape {} has too many items for a
  // block". The location table starts with ceil(block_count / 2) zero records.
  // `ctx`: see `new_location_table`.
  static Result<CompressedBodyBuilder> create(uint64_t block_count,
                                              std::span<const uint32_t> block_shape,
                                              CodecItemInfo item_info, ReadContext* ctx = nullptr);

  CompressedBodyBuilder(CompressedBodyBuilder&&) = default;
  CompressedBodyBuilder& operator=(CompressedBodyBuilder&&) = default;

  // Appends the frame of block i to the data bytes and records where it went.
  // A frame of 2^32 bytes or more is InvalidArgument and nothing is stored;
  // a block number beyond the block count is an internal error.
  Status record_block(uint64_t i, std::span<const std::byte> frame);

  std::span<const std::byte> data() const { return data_.bytes(); }
  std::span<const BlockLocationPair> locations() const { return locations_; }
  const CodecItemInfo& item_info() const { return item_info_; }
  uint64_t block_count() const { return block_count_; }
  uint32_t block_size() const { return block_size_; }

  // Takes the builder apart into the body of a new storage.
  Result<CompressedBlocks> finish() &&;

 private:
  CompressedBodyBuilder(uint64_t block_count, uint32_t block_size, CodecItemInfo item_info);

  AlignedVec data_{8};
  std::vector<BlockLocationPair> locations_;
  CodecItemInfo item_info_;
  uint64_t block_count_;
  uint32_t block_size_;
};

// ceil(block_count / 2): the records a table of that many blocks has.
constexpr uint64_t location_records_for(uint64_t block_count) {
  return block_count / 2 + block_count % 2;
}

}  // namespace voq
