// Encoding any array block by block: the loop that compaction and the
// archive writer share.
//
// The source is pulled through its storage's `read` in read regions of whole
// blocks of the new grid, sized toward the source's read size, so a chain is
// evaluated once, region by region, and never held whole. Every block of a
// region is compressed at once and handed to a sink with its number in the
// grid; the sink sees the blocks in read-region order (row-major inside each
// region), not in block-number order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "array.h"
#include "codec/codec.h"
#include "codec/codec_config.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "storage/layout_hint.h"
#include "storage/params.h"

namespace voq {

class ReadContext;

// Receives each compressed block as soon as it is made.
class EncodedBlockSink {
 public:
  // `frame` is valid only during the call.
  virtual Status put_block(uint64_t number, std::span<const std::byte> frame) = 0;

 protected:
  ~EncodedBlockSink() = default;
};

// The plan of one encoding: the completed params, the grid and the
// compressor.
class BlockEncoding {
 public:
  // Completes `params` in place (unset fields inherited from the source,
  // then resolved against its shape and dtype; it keeps what was written even
  // when the call fails), then builds the compressor. Errors, in order: those
  // of `resolve_params`; a block of more than 2^32 - 1 items
  // (InvalidArgument "block shape {} has too many items for a block"); a
  // block count or padded item count beyond 64 bits (InvalidArgument); the
  // compressor's.
  static Result<BlockEncoding> plan(const ArrayRef& source, ArrayParams& params);

  BlockEncoding(BlockEncoding&&) = default;

  const BlockShape& block_shape() const { return block_shape_; }
  uint32_t block_items() const { return block_items_; }
  uint64_t block_count() const { return block_count_; }
  const CodecConfig& codec() const { return codec_; }

  // Reads the source region by region (each read given `ctx`) and hands every
  // block, edge blocks compressed whole with zero bytes outside the array, to
  // `sink`. The first error of a read, a compression or the sink ends it.
  Status run(ReadContext& ctx, EncodedBlockSink& sink);
  // The same with `put(number, frame) -> Status` as the sink.
  template <class Put>
    requires std::is_invocable_r_v<Status, Put&, uint64_t, std::span<const std::byte>>
  Status run(ReadContext& ctx, Put&& put) {
    class CallSink final : public EncodedBlockSink {
     public:
      explicit CallSink(Put& put) : put_(put) {}
      Status put_block(uint64_t number, std::span<const std::byte> frame) override {
        return put_(number, frame);
      }

     private:
      Put& put_;
    };
    CallSink sink(put);
    return run(ctx, static_cast<EncodedBlockSink&>(sink));
  }

 private:
  BlockEncoding(ArrayRef source, BlockShape block_shape, uint32_t block_items, Dims grid,
                uint64_t block_count, CodecConfig codec, BlockCompressor compressor);

  // A handle of its own, so a moved plan never points at a caller's handle.
  ArrayRef source_;
  BlockShape block_shape_;
  uint32_t block_items_;
  Dims grid_;
  uint64_t block_count_;
  CodecConfig codec_;
  BlockCompressor compressor_;
};

}  // namespace voq
