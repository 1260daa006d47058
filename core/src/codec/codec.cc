/*
 * Turns a block's raw bytes into one Zstandard frame and back. `build_compressor` sets up a zstd
 * context once, and `compress_block` then reuses it block after block, passing the bytes through
 * the filters in list order before the final compression. `decompress_block` checks the frame's
 * header, decodes it and undoes the filters from last to first. Encoding changes the scratch
 * buffers, pool and context inside the `BlockCompressor`, so calls on one compressor must not
 * overlap.
 */
#include "codec/codec.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "codec/filter/bit_shuffle.h"
#include "codec/filter/byte_shuffle.h"

namespace voq {

namespace codec_detail {
// Defined here because the header only forward-declares the context type, which keeps zstd.h out
// of its includers.
void FreeCCtx::operator()(ZSTD_CCtx_s* cctx) const {
  ZSTD_freeCCtx(cctx);
}
}  // namespace codec_detail

namespace {

std::span<const uint8_t> as_u8(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}
std::span<uint8_t> as_u8(std::span<std::byte> bytes) {
  return {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()};
}

// Applies one filter (or its inverse) from `src` to `dst`, n bytes each. The
// bit shuffle's working space comes from `pool`.
void run_filter(Filter filter, bool inverse, std::span<const std::byte> src,
                std::span<std::byte> dst, size_t itemsize, BufPool& pool) {
  switch (filter) {
    case Filter::ByteShuffle:
      if (inverse) {
        byte_unshuffle(as_u8(src), as_u8(dst), itemsize);
      } else {
        byte_shuffle(as_u8(src), as_u8(dst), itemsize);
      }
      return;
    case Filter::BitShuffle: {
      PooledBuf scratch = buf_pool_get(pool, bit_shuffle_scratch_size(src.size(), itemsize), 16);
      std::span<uint8_t> work = as_u8(scratch.bytes());
      if (inverse) {
        bit_unshuffle(as_u8(src), as_u8(dst), itemsize, work);
      } else {
        bit_shuffle(as_u8(src), as_u8(dst), itemsize, work);
      }
      return;
    }
  }
  // Both cases above return, so only a stored code other than 0 or 1 gets here.
  panic("invalid filter code");
}

void resize_scratch(AlignedVec& vec, uint64_t n) {
  // `reserve` is given the amount beyond the current length: with length 100, capacity 128 and n =
  // 4096 it asks for 3996. The length never exceeds the capacity, so the subtraction cannot wrap
  // when this branch is taken.
  if (vec.capacity() < n) vec.reserve(n - vec.len());
  vec.set_len(n);
}

}  // namespace

// The alignments are read from `dtype_`, since the parameter has been moved from by then. This
// relies on `dtype_` being declared before the scratch buffers in the class.
BlockCompressor::BlockCompressor(ZstdCCtx cctx, Dtype dtype, const CodecConfig& config)
    : cctx_(std::move(cctx)),
      dtype_(std::move(dtype)),
      scratch_a_(std::max<uint64_t>(dtype_.alignment(), 128)),
      scratch_b_(std::max<uint64_t>(dtype_.alignment(), 128)),
      pool_(std::make_unique<BufPool>()),
      filter_count_(config.filter_count),
      filters_(config.filters) {}

Result<BlockCompressor> build_compressor(const CodecConfig& config, Dtype dtype) {
  ZstdCCtx cctx(ZSTD_createCCtx());
  if (!cctx) panic("zstd returned null pointer when creating new context");
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel,
                                     static_cast<int>(config.compression_level));
  // Runs only if the level was accepted, so `rc` keeps the first error. Level and dictionary state
  // persist across `ZSTD_compress2` calls, which is why setting them once is enough.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) {
    return fail(ErrorKind::CodecError, "Failed to create Zstd compressor: {}",
                ZSTD_getErrorName(rc));
  }
  return BlockCompressor(std::move(cctx), std::move(dtype), config);
}

uint64_t compress_bound(uint64_t n) {
  constexpr uint64_t kSmall = 128 << 10;
  // For n = 32768 this is 32768 + 128 + (98304 >> 11 = 48) = 32944. The last term shrinks as n
  // grows and is gone at 128 KiB.
  return n + (n >> 8) + (n < kSmall ? (kSmall - n) >> 11 : 0);
}

Result<uint64_t> compress_block(BlockCompressor& compressor, std::span<const std::byte> src,
                                std::span<std::byte> dst) {
  const uint64_t n = src.size();
  const size_t itemsize = compressor.dtype_.itemsize();
  // The zero test keeps the modulo from dividing by zero.
  if (itemsize != 0 && n % itemsize != 0) {
    return make_error(ErrorKind::InvalidArgument, "Data length is not a multiple of item size");
  }
  std::span<const std::byte> frame_source = src;
  if (compressor.filter_count_ > 0) {
    AlignedVec* bufs[2] = {&compressor.scratch_a_, &compressor.scratch_b_};
    for (uint8_t k = 0; k < compressor.filter_count_; ++k) {
      // Filter 0 writes a, filter 1 reads a and writes b, filter 2 reads b and writes a. The
      // output is never the buffer being read, so resizing it cannot invalidate `frame_source`,
      // and the caller's `src` stays untouched.
      AlignedVec& out = *bufs[k % 2];
      resize_scratch(out, n);
      run_filter(compressor.filters_[k], false, frame_source, out.bytes(), itemsize,
                 *compressor.pool_);
      frame_source = out.bytes();
    }
  }
  size_t rc = ZSTD_compress2(compressor.cctx_.get(), dst.data(), dst.size(), frame_source.data(),
                             frame_source.size());
  if (ZSTD_isError(rc)) {
    return fail(ErrorKind::CodecError, "Failed to compress data with Zstd: {}",
                ZSTD_getErrorName(rc));
  }
  return static_cast<uint64_t>(rc);
}

Status check_frame_header(std::span<const std::byte> frame, uint64_t block_bytes) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    // The walk over the frame's structure names what is wrong with it.
    const size_t rc = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(rc)) {
      return fail(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}",
                  ZSTD_getErrorName(rc));
    }
    return {};  // decoding reports it
  }
  // An undeclared size passes here because `decompress_block` compares the real length after
  // decoding.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != block_bytes) {
    return fail(ErrorKind::CodecError,
                "Failed to decompress data with Zstd: frame declares {} bytes but the block "
                "needs {}",
                declared, block_bytes);
  }
  return {};
}

Result<uint64_t> decompress_block(const BlockDecompressor& decompressor,
                                  std::span<const std::byte> frame, std::span<std::byte> dst) {
  const size_t k = decompressor.filters.size();
  const uint64_t m = dst.size();
  const size_t itemsize = decompressor.dtype.itemsize();
  BufPool& pool = decompressor.ctx.pool();
  VOQ_TRY_STATUS(check_frame_header(frame, m));

  // With an odd number of filters the frame goes to scratch first, so that
  // the last inverse filter writes `dst` and no final copy is needed.
  std::optional<PooledBuf> scratch;
  if (k > 0) scratch.emplace(buf_pool_get(pool, m, 128));
  const std::span<std::byte> buffers[2] = {
      dst, scratch ? scratch->bytes().first(m) : std::span<std::byte>{}};
  // With three filters the frame is decoded into scratch (index 1), then the inverses go 1 to 0, 0
  // to 1 and 1 to 0, ending in `dst`. With none it is decoded straight into `dst`, and the empty
  // second span is never used.
  size_t current = k % 2;

  size_t rc = ZSTD_decompressDCtx(decompressor.ctx.dctx(), buffers[current].data(), m, frame.data(),
                                  frame.size());
  if (ZSTD_isError(rc)) {
    return fail(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}",
                ZSTD_getErrorName(rc));
  }
  if (rc != m) {
    // A short frame would leave stale bytes in the block; refuse it.
    return fail(ErrorKind::CodecError,
                "Failed to decompress data with Zstd: frame holds {} bytes but the block needs {}",
                rc, m);
  }
  // The test reads `step` before decrementing it, so the unsigned counter visits k - 1 down to 0
  // and the loop body is skipped when k is 0.
  for (size_t step = k; step-- > 0;) {
    run_filter(decompressor.filters[step], true, buffers[current], buffers[1 - current], itemsize,
               pool);
    current = 1 - current;
  }
  return static_cast<uint64_t>(rc);
}

}  // namespace voq
