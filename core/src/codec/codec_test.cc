/*
 * Exercises the block codec against zstd itself as well as against its own inverse. Blocks are
 * compressed with `compress_block` or directly by the library, then decoded through the `decode`
 * helper or plain `ZSTD_decompress`, so the stored format is tested and not just the round trip.
 * The remaining cases feed in ragged lengths, damaged or mis-sized frames and too little output
 * space, and check the error along with the buffers taken from the pool.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "util/aligned_alloc.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace voq {
namespace {

// A slow sine wave with two random low bits: compressible, but not trivially so. The fixed seed
// makes each run use the same bytes, and negative values keep only their low eight bits.
std::vector<std::byte> smooth_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::byte>(static_cast<int>(64 * std::sin(i * 0.01)) + (rng() & 3));
  }
  return out;
}

// Straight from the layout definitions, independent of the filter kernels.
std::vector<std::byte> naive_byte_shuffle(const std::vector<std::byte>& src, size_t itemsize) {
  // Starts as a copy of `src`, so bytes after the last whole item would stay in place.
  std::vector<std::byte> out(src);
  size_t items = src.size() / itemsize;
  for (size_t i = 0; i < items; ++i) {
    // Gathers byte b of every item into one run. With two items of four bytes, source byte 5 (item
    // 1, byte 1) lands at 1 * 2 + 1 = 3.
    for (size_t b = 0; b < itemsize; ++b) out[b * items + i] = src[i * itemsize + b];
  }
  return out;
}

Result<uint64_t> decode(ReadContext& ctx, const Dtype& dtype, std::span<const Filter> filters,
                        std::span<const std::byte> frame, std::span<std::byte> dst) {
  return decompress_block(BlockDecompressor{ctx, dtype, filters}, frame, dst);
}

CodecConfig config_with(std::vector<Filter> filters, int level = 3) {
  CodecConfig config = default_codec_config();
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this helper
  // returns one.
  EXPECT_TRUE(set_filters(config, filters).has_value());
  EXPECT_TRUE(set_compression_level(config, level).has_value());
  return config;
}

TEST(CompressBound, MatchesTheLibraryBound) {
  // 131071 and 131072 sit on both sides of the 128 KiB limit where the small-input margin stops
  // applying.
  for (uint64_t n : {0ull, 1ull, 100ull, 32768ull, 131071ull, 131072ull, 1000000ull}) {
    EXPECT_EQ(compress_bound(n), ZSTD_compressBound(n)) << n;
  }
  EXPECT_EQ(compress_bound(0), 64u);
  // The same as for 0, since the margin drops to 131071 >> 11 = 63 while n adds 1.
  EXPECT_EQ(compress_bound(1), 64u);
  EXPECT_EQ(compress_bound(32768), 32944u);
  EXPECT_EQ(compress_bound(131072), 131584u);
}

TEST(BlockCodec, RoundTripsEveryFilterListAndItemSize) {
  using F = Filter;
  // List lengths run from zero to four, so decoding starts both in the destination (even counts)
  // and in scratch (odd counts). The longer lists also check that inverses are applied in reverse
  // order.
  const std::vector<std::vector<Filter>> filter_lists = {
      {},
      {F::ByteShuffle},
      {F::BitShuffle},
      {F::ByteShuffle, F::BitShuffle},
      {F::ByteShuffle, F::BitShuffle, F::ByteShuffle},
      {F::BitShuffle, F::ByteShuffle, F::BitShuffle, F::ByteShuffle}};
  const ScalarKind kinds[] = {ScalarKind::U8, ScalarKind::I16, ScalarKind::F32, ScalarKind::F64,
                              ScalarKind::ComplexF64};
  ReadContext ctx;
  for (const auto& filters : filter_lists) {
    for (ScalarKind kind : kinds) {
      const Dtype& dtype = canonical_dtype(kind);
      // Built outside the size loop, so one context and one pair of scratch buffers serve blocks
      // of growing size, as in a real encoding job.
      BlockCompressor compressor = build_compressor(config_with(filters), dtype).value();
      // Covers an empty block, a single item, and counts just below, at and just above eight,
      // where a bit shuffle has to deal with incomplete groups of items.
      for (size_t items : {0, 1, 7, 8, 9, 1000}) {
        std::vector<std::byte> raw = smooth_bytes(items * dtype.itemsize(), items);
        std::vector<std::byte> frame(compress_bound(raw.size()));
        uint64_t len = compress_block(compressor, raw, frame).value();
        ASSERT_LE(len, frame.size());
        // The filler makes bytes that decoding failed to write stand out, where zeros might match
        // the expected data by chance.
        std::vector<std::byte> back(raw.size(), std::byte{0xAA});
        auto decoded = decode(ctx, dtype, filters, std::span(frame).first(len), std::span(back));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(*decoded, raw.size());
        EXPECT_EQ(back, raw) << "filters " << filters.size() << " kind " << int(kind);
      }
      // Scratch taken by the decodes must have gone back to the pool, whichever filters ran.
      EXPECT_EQ(ctx.pool().outstanding(), 0u);
    }
  }
}

TEST(BlockCodec, FramesAreStandardZstdOfTheFilteredBytes) {
  const Dtype& dtype = canonical_dtype(ScalarKind::F64);
  BlockCompressor compressor = build_compressor(default_codec_config(), dtype).value();
  std::vector<std::byte> raw = smooth_bytes(8 * 4096, 1);
  std::vector<std::byte> frame(compress_bound(raw.size()));
  uint64_t len = compress_block(compressor, raw, frame).value();
  std::vector<std::byte> plain(raw.size());
  // Decoding with the library alone leaves the filter in place. Comparing with the naive shuffle
  // catches a layout mistake that the forward and inverse kernels share, which a round trip would
  // miss.
  size_t got = ZSTD_decompress(plain.data(), plain.size(), frame.data(), len);
  ASSERT_FALSE(ZSTD_isError(got));
  ASSERT_EQ(got, raw.size());
  EXPECT_EQ(plain, naive_byte_shuffle(raw, 8));
}

TEST(BlockCodec, DecodesFramesOfAnyLevelMadeByTheLibrary) {
  ReadContext ctx;
  const Dtype& dtype = canonical_dtype(ScalarKind::I32);
  std::vector<std::byte> raw = smooth_bytes(4 * 5000, 2);
  // The level is not needed for decoding, so negative, fast and slow levels must all work. The
  // filter list passed below is empty because the library was given the raw bytes.
  for (int level : {-50, -1, 1, 3, 19}) {
    std::vector<std::byte> frame(ZSTD_compressBound(raw.size()));
    size_t len = ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), level);
    ASSERT_FALSE(ZSTD_isError(len));
    std::vector<std::byte> back(raw.size());
    ASSERT_TRUE(decode(ctx, dtype, {}, std::span(frame).first(len), back).has_value());
    EXPECT_EQ(back, raw) << level;
  }
}

TEST(BlockCodec, RefusesRaggedBlocksAndBadFrames) {
  const Dtype& dtype = canonical_dtype(ScalarKind::F32);
  BlockCompressor compressor = build_compressor(default_codec_config(), dtype).value();
  // Ten bytes hold two F32 items and two bytes over, so the block is refused before any filter
  // runs.
  std::vector<std::byte> ten(10), frame(compress_bound(64));
  auto ragged = compress_block(compressor, ten, frame);
  ASSERT_FALSE(ragged.has_value());
  EXPECT_EQ(ragged.error().message(), "Data length is not a multiple of item size");

  // A frame of 64 bytes decoded into 60 or 68: never a partial or stale block.
  std::vector<std::byte> raw = smooth_bytes(64, 3);
  uint64_t len = compress_block(compressor, raw, frame).value();
  std::span<const std::byte> good = std::span(frame).first(len);
  const Filter byte_shuffle[] = {Filter::ByteShuffle};
  ReadContext ctx;
  // Both sizes are whole numbers of four-byte items, so the block length is the only thing wrong.
  for (size_t size : {60, 68}) {
    std::vector<std::byte> dst(size);
    auto err = decode(ctx, dtype, byte_shuffle, good, dst);
    ASSERT_FALSE(err.has_value()) << size;
    EXPECT_EQ(err.error().kind(), ErrorKind::CodecError);
    EXPECT_TRUE(err.error().message().starts_with("Failed to decompress data with Zstd: "))
        << err.error().message();
  }
  std::vector<std::byte> damaged(good.begin(), good.end());
  damaged[damaged.size() / 2] ^= std::byte{0x5A};
  // These frames carry no checksum, so a flipped byte alone might still decode to 64 wrong bytes.
  // Cutting off the end makes the frame incomplete and the failure certain.
  damaged.resize(damaged.size() - 3);
  std::vector<std::byte> dst(64);
  auto err = decode(ctx, dtype, byte_shuffle, damaged, dst);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), ErrorKind::CodecError);
  EXPECT_EQ(ctx.pool().outstanding(), 0u);
}

// One frame of `raw` at level 3, with or without its content size in the
// header.
std::vector<std::byte> zstd_frame(const std::vector<std::byte>& raw, bool declare_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  std::vector<std::byte> frame(ZSTD_compressBound(raw.size()));
  // Streamed, so that the library cannot take the size from a one-shot call.
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  // A result of 0 means the frame is finished and fully flushed. One call is enough because the
  // output has the library's worst-case capacity.
  const size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  return frame;
}

TEST(BlockCodec, FrameHeadersAreJudgedBeforeAnyBlockMemoryIsTaken) {
  const std::vector<std::byte> raw = smooth_bytes(64, 5);
  const std::vector<std::byte> sized = zstd_frame(raw, true);
  const std::vector<std::byte> unsized = zstd_frame(raw, false);
  std::vector<std::byte> bad_magic = sized;
  // The frame starts with its magic number, so one flipped bit there makes it unrecognisable.
  bad_magic[0] ^= std::byte{1};
  const std::string prefix = "Failed to decompress data with Zstd: ";
  struct Case {
    std::vector<std::byte> frame;
    uint64_t block_bytes;
    std::string error;  // empty: the header passes
  };
  // The 2^40 case shows that the check compares numbers only and needs no block of that size. The
  // five-byte case keeps the four magic bytes and just one more, too little for a complete header.
  const Case cases[] = {
      {sized, 64, ""},
      {unsized, 64, ""},
      {unsized, 60, ""},  // nothing declared: decoding judges the length
      {sized, 60, prefix + "frame declares 64 bytes but the block needs 60"},
      {sized, 1ull << 40, prefix + "frame declares 64 bytes but the block needs 1099511627776"},
      {bad_magic, 64, prefix + "Unknown frame descriptor"},
      {std::vector<std::byte>(sized.begin(), sized.begin() + 5), 64,
       prefix + "Src size is incorrect"},
      {{}, 64, prefix + "Src size is incorrect"},
  };
  const Dtype& dtype = canonical_dtype(ScalarKind::U16);
  const Filter shuffle[] = {Filter::ByteShuffle};
  for (const Case& c : cases) {
    const Status checked = check_frame_header(c.frame, c.block_bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(checked.error().message(), c.error);
    // Skips the 2^40 case, whose destination would take a terabyte.
    if (c.block_bytes > 64) continue;
    // The decoder refuses the frame the same way, before its filter scratch.
    ReadContext ctx;
    std::vector<std::byte> dst(static_cast<size_t>(c.block_bytes));
    // Started after `dst` exists, so recorded events can come only from the decode. The context is
    // new for each case and one filter is passed, so a decoder that took scratch before judging
    // the header could not hide it behind a reused buffer.
    AllocRecorder recorder;
    auto decoded = decode(ctx, dtype, shuffle, c.frame, dst);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.error);
    EXPECT_TRUE(recorder.events().empty());
  }
  // A frame without a declared size still decodes, and is measured after.
  ReadContext ctx;
  std::vector<std::byte> back(64);
  ASSERT_TRUE(decode(ctx, dtype, {}, unsized, back).has_value());
  EXPECT_EQ(back, raw);
  // Nothing is declared, so the header check passes and the failure comes from decoding, when 64
  // bytes do not fit into 60. Only the prefix is compared, as the rest of the message is zstd's
  // wording.
  std::vector<std::byte> short_block(60);
  auto err = decode(ctx, dtype, {}, unsized, short_block);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message().starts_with(prefix)) << err.error().message();
}

TEST(BlockCodec, CompressionErrorsAreCodecErrors) {
  BlockCompressor compressor =
      build_compressor(default_codec_config(), canonical_dtype(ScalarKind::U8)).value();
  // The magic number alone fills four bytes, so no frame fits. With one-byte items any length
  // passes the item-size check, which leaves zstd to report the error.
  std::vector<std::byte> raw = smooth_bytes(1000, 4), tiny(4);
  auto err = compress_block(compressor, raw, tiny);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), ErrorKind::CodecError);
  EXPECT_TRUE(err.error().message().starts_with("Failed to compress data with Zstd: "));
}

}  // namespace
}  // namespace voq
