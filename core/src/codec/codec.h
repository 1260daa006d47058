// The block codec: a block's raw bytes go through up to four filters and then
// become one Zstandard frame; decoding undoes both. Also the per-read working
// state, `ReadContext`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "codec/codec_config.h"
#include "dtype.h"
#include "error.h"
#include "read_context.h"
#include "util/aligned_vec.h"
#include "util/buf_pool.h"

struct ZSTD_CCtx_s;

namespace voq {

namespace codec_detail {
struct FreeCCtx {
  void operator()(ZSTD_CCtx_s* cctx) const;
};
}  // namespace codec_detail

using ZstdCCtx = std::unique_ptr<ZSTD_CCtx_s, codec_detail::FreeCCtx>;

// The state of one encoding job (one compaction, or one array written to an
// archive): used for every block in turn, so that its scratch space and pool
// are reused and steady-state encoding allocates nothing per block.
class BlockCompressor {
 public:
  BlockCompressor(BlockCompressor&&) = default;
  BlockCompressor& operator=(BlockCompressor&&) = default;

  const Dtype& dtype() const { return dtype_; }
  std::span<const Filter> filters() const { return {filters_.data(), filter_count_}; }

 private:
  friend Result<BlockCompressor> build_compressor(const CodecConfig& config, Dtype dtype);
  friend Result<uint64_t> compress_block(BlockCompressor& compressor,
                                         std::span<const std::byte> src, std::span<std::byte> dst);
  BlockCompressor(ZstdCCtx cctx, Dtype dtype, const CodecConfig& config);

  ZstdCCtx cctx_;
  Dtype dtype_;
  AlignedVec scratch_a_;
  AlignedVec scratch_b_;
  std::unique_ptr<BufPool> pool_;  // serves only the bit shuffle's working space
  uint8_t filter_count_;
  std::array<Filter, FILTERS_MAX> filters_;
};

// A compressor at the config's level (nothing else set, no dictionary) with
// the config's filters, for blocks of `dtype`.
Result<BlockCompressor> build_compressor(const CodecConfig& config, Dtype dtype);

// The capacity into which the frame of any `n` raw bytes fits.
uint64_t compress_bound(uint64_t n);

// Filters `src` and compresses it as one frame at the start of `dst`; returns
// the frame length.
Result<uint64_t> compress_block(BlockCompressor& compressor, std::span<const std::byte> src,
                                std::span<std::byte> dst);

// What one block decode borrows: the read's context, and how the stored
// blocks were encoded.
struct BlockDecompressor {
  ReadContext& ctx;
  const Dtype& dtype;
  std::span<const Filter> filters;
};

// Looks at the header of `frame` alone, before any memory is taken for its
// block: a header that cannot be parsed, or one that declares a content size
// other than `block_bytes`, is a CodecError. A frame without a declared size
// passes; its length is checked when it is decoded.
Status check_frame_header(std::span<const std::byte> frame, uint64_t block_bytes);

// Decodes `frame` into `dst`, which must be exactly the block's raw length: a
// frame that declares or produces more or fewer bytes is a CodecError (checked
// from the header before any scratch is taken), so `dst` never keeps stale
// bytes. Returns the decoded length (== dst.size()).
Result<uint64_t> decompress_block(const BlockDecompressor& decompressor,
                                  std::span<const std::byte> frame, std::span<std::byte> dst);

}  // namespace voq
