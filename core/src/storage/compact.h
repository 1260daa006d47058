// The block-compressed leaf storage: the array cut into a grid of n-d blocks
// of one block shape, each block filtered and compressed on its own. Reads
// decode only the blocks that meet the region; the archive writer copies the
// compressed blocks unchanged through `encoded_blocks`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "read_context.h"
#include "storage/buf.h"
#include "storage/compressed_blocks.h"
#include "storage/encoded_blocks.h"
#include "storage/params.h"
#include "storage/storage_params.h"

namespace voq {

class Compact;

// `Compact::decode_block` bound to one storage and one read's context.
struct CompactBlockDecoder {
  const Compact& storage;
  ReadContext& ctx;
  Status operator()(uint64_t i, std::span<std::byte> dst) const;
  Status check(uint64_t i, uint64_t block_bytes) const;
};

// Immutable after construction. The layout hint's block shape is the block
// shape (no other copy exists); the flags byte is STORAGE_FLAG_COMPRESSED.
class Compact final : public Storage {
 public:
  // Resolves `requested` against the shape and the body's dtype (resolve_leaf_params
  // with flags 1; its error passes up unchanged) and sets the hint's total
  // weight to 8. The body must match the resolved block shape: its
  // block_size is the block shape's item count, its nitems that count times
  // the grid's block count, and its table has a record for every block;
  // otherwise InvalidArgument. On error the body is released.
  static Result<Compact> create(CompressedBlocks blocks, ArrayParams requested,
                                std::span<const uint64_t> shape);

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return blocks_.dtype(); }
  StorageParamsView params() const override { return params_.view(); }
  StorageDescription describe() const override { return {"Compact", {}}; }
  // Always present; borrows this storage's bytes.
  std::optional<EncodedBlocks> encoded_blocks() const override;

  const CompressedBlocks& blocks() const { return blocks_; }
  std::span<const uint32_t> block_shape() const { return params_.hint.block_shape.span(); }

  // Decodes block i into `dst`, which must be exactly the block's bytes
  // (block_size * itemsize): otherwise InvalidBufferSize "Buffer size does not
  // match block size: got {}, expected {}" and nothing is decoded. A location
  // outside the data bytes is InvalidArchive; a frame that does not decode to
  // exactly `dst` is CodecError. A failed decode leaves `dst` partly written.
  Status decode_block(uint64_t i, std::span<std::byte> dst, ReadContext& ctx) const;
  // What decode_block checks before it decodes: block i's location, and a
  // frame header that declares a size other than `block_bytes`.
  Status check_block(uint64_t i, uint64_t block_bytes) const;
  CompactBlockDecoder decode_into(ReadContext& ctx) const { return {*this, ctx}; }
  // Names this storage's blocks in a read's decoded-block cache: unique in
  // the process, so a cached block can never be taken for another storage's.
  uint64_t cache_source() const { return cache_source_; }

 private:
  Compact(CompressedBlocks blocks, StorageParams params, Dims shape);

  CompressedBlocks blocks_;
  StorageParams params_;
  Dims shape_;
  uint64_t cache_source_;
};

extern template ArrayRef new_array(Compact);

}  // namespace voq
