/*
 * Reads regions of small block-compressed arrays and compares them with the uncompressed values
 * they were built from. Most tests build a `Compact`, read through it or through
 * `read_region_by_blocks`, and check the output element by element with `expect_region`. Where the
 * path matters, a `RecordingDecoder` stands between the read and the storage, and `placements`
 * turns its recorded addresses into offsets in the output or a mark for scratch. The pool's
 * outstanding count is checked while the context is still alive, so a buffer that is not given
 * back shows up.
 */
#include "storage/block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/compact.h"
#include "storage/compact_testing.h"
#include "util/iter/strides.h"

namespace voq {
namespace {

using testing::make_compact;
using testing::next_index;
using testing::row_major_number;

const Dtype& i32() {
  return canonical_dtype(ScalarKind::I32);
}

// Row-major i32 values 1, 2, 3, ... of `shape`, as bytes.
std::vector<std::byte> counting_i32(std::span<const uint64_t> shape) {
  // The tests rely on the product of an empty shape being 1: a zero-dimensional array holds one
  // item, here 4 bytes.
  std::vector<std::byte> bytes(testing::product(shape) * 4);
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    // Counting from 1 makes each value distinct and nonzero, so a misplaced item or one left at
    // the output's initial zero fails the comparison.
    const int32_t v = static_cast<int32_t>(i + 1);
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  return bytes;
}

// Every element of `region` in `buf` (at its strides, from `base`) equals the
// reference element of the array.
void expect_region(std::span<const std::byte> reference, std::span<const uint64_t> shape,
                   std::span<const Range> region, const std::byte* base,
                   std::span<const int64_t> strides, size_t itemsize) {
  const Dims extents = region_extents(region);
  // The loop below visits an element before it asks for the next one, so a region with an empty
  // dimension has to leave here. With no dimensions at all the loop runs once, for the single
  // item.
  for (uint64_t e : extents) {
    if (e == 0) return;
  }
  // `j` counts from the region's start and addresses the output; `position` is the same element in
  // whole-array coordinates and addresses the reference.
  std::vector<uint64_t> j(extents.size(), 0), position(extents.size());
  do {
    int64_t offset = 0;
    for (size_t d = 0; d < extents.size(); ++d) {
      position[d] = region[d].begin + j[d];
      offset += static_cast<int64_t>(j[d]) * strides[d];
    }
    const std::byte* want = reference.data() + row_major_number(position, shape) * itemsize;
    // A fatal assertion returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_EQ(std::memcmp(base + offset, want, itemsize), 0) << "at element " << offset;
  } while (next_index(j, extents));
}

// Decodes through the storage, recording each block number and where its
// bytes went.
struct RecordingDecoder {
  // This type has no `check` member, so `BlockDecodeFn::check` answers with success for it and the
  // first thing recorded is a decode.
  CompactBlockDecoder inner;
  std::vector<std::pair<uint64_t, const std::byte*>> calls;
  Status operator()(uint64_t i, std::span<std::byte> dst) {
    // Recorded before decoding, so a block whose decode fails is counted too. The error test
    // depends on that.
    calls.emplace_back(i, dst.data());
    return inner(i, dst);
  }
};

// A block decoded straight into the output at this byte offset, or (nullopt)
// into the scratch block.
using Placement = std::pair<uint64_t, std::optional<int64_t>>;

// Tells the two paths apart by address alone: a destination within the output's bytes was decoded
// straight, anything else went to scratch. The order of the calls is kept, so comparisons also fix
// the order in which blocks are decoded.
std::vector<Placement> placements(const RecordingDecoder& decoder, const std::byte* out,
                                  size_t out_len) {
  std::vector<Placement> result;
  for (const auto& [i, dst] : decoder.calls) {
    const bool inside = dst >= out && dst < out + out_len;
    result.emplace_back(i, inside ? std::optional<int64_t>(dst - out) : std::nullopt);
  }
  return result;
}

TEST(CompactRead, DecodesEachTouchedBlockOnceStraightOrThroughScratch) {
  const auto S = std::nullopt;  // through the scratch block
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    Region region;
    std::vector<int64_t> out_strides;  // empty: a row-major caller buffer
    std::vector<Placement> want;
  };
  // In the second case the region 1..9 meets blocks 0, 1 and 2 of four items each. Only block 1
  // (items 4 to 7) lies wholly inside, and it starts (4 - 1) * 4 = 12 bytes into the output; the
  // other two are partial and need scratch.
  const Case cases[] = {
      {{12}, {4}, {{4, 8}}, {}, {{1, 0}}},
      {{12}, {4}, {{1, 9}}, {}, {{0, S}, {1, 12}, {2, S}}},
      {{5}, {2}, {{4, 5}}, {}, {{2, S}}},  // single block, its end not block-aligned
      // 6 region columns but 3 block columns: nothing lands straight.
      {{4, 6}, {2, 3}, {{0, 4}, {0, 6}}, {}, {{0, S}, {1, S}, {2, S}, {3, S}}},
      {{4, 6}, {2, 3}, {{0, 4}, {0, 3}}, {}, {{0, 0}, {2, 24}}},
      {{4, 6},
       {1, 3},
       {{0, 4}, {0, 6}},
       {},
       {{0, 0}, {1, 12}, {2, 24}, {3, 36}, {4, 48}, {5, 60}, {6, 72}, {7, 84}}},
      // Exactly one block, but the caller's buffer is column-major.
      {{4, 6}, {2, 3}, {{2, 4}, {3, 6}}, {4, 8}, {{3, S}}},
      // Exactly block 4, but with strides (64, 4) rather than (20, 4).
      {{4, 10}, {1, 5}, {{2, 3}, {0, 5}}, {64, 4}, {{4, S}}},
      // The stride of dimension 0 (extent 1) is not compared.
      {{4, 10}, {1, 5}, {{2, 3}, {0, 10}}, {64, 4}, {{4, 0}, {5, 20}}},
      // The item (4, 6) of a 5 x 7 array lies in block 8 of the 3 x 3 grid.
      {{5, 7}, {2, 3}, {{4, 5}, {6, 7}}, {}, {{8, S}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format("shape {} block {} region {}", c.shape, c.block, c.region));
    const std::vector<std::byte> values = counting_i32(c.shape);
    const Compact compact = make_compact(values, i32(), c.shape, c.block);
    const Dims extents = region_extents(c.region);
    std::vector<int64_t> strides = c.out_strides;
    // Filled in from the region's extents, not the array's, because the output holds just the
    // region.
    if (strides.empty()) {
      const Strides row_major = row_major_strides(extents, 4);
      strides.assign(row_major.begin(), row_major.end());
    }
    std::vector<std::byte> out_bytes(256, std::byte{0});
    StridedBuf out = StridedBuf::writable_borrow(out_bytes, strides);
    ReadContext ctx;
    // `env` keeps only a pointer to this decoder, so the decoder must outlive it, and the calls
    // are recorded in this very object.
    RecordingDecoder decoder{compact.decode_into(ctx), {}};
    // `cache_source` stays 0, which keeps the blocks out of the decoded-block cache. A cached
    // block would be copied without a call and be absent from the record.
    const BlockReadEnv env{compact.shape(), compact.dtype(), compact.block_shape(), decoder};
    Result<StridedBuf> view =
        read_region_by_blocks(env, compact.params().hint.dim_order, c.region, ctx, &out);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    // The returned view refers to the caller's bytes, not to a pooled copy.
    EXPECT_EQ(view->data().data(), out_bytes.data());
    EXPECT_EQ(placements(decoder, out_bytes.data(), out_bytes.size()), c.want);
    expect_region(values, c.shape, c.region, out_bytes.data(), strides, 4);
    // The output is borrowed, so scratch is the pool buffer that could still be out here.
    EXPECT_EQ(ctx.pool().outstanding(), 0u);
  }
}

TEST(CompactRead, PooledOutputIsRowMajorOverTheRegion) {
  const std::vector<uint64_t> shape = {4, 6};
  const std::vector<uint32_t> block = {2, 3};
  const std::vector<std::byte> values = counting_i32(shape);
  const Compact compact = make_compact(values, i32(), shape, block);
  ReadContext ctx;
  {
    // The region is 3 x 3 and cuts all four blocks. The strides follow the region's 3 columns: 3 *
    // 4 = 12 bytes per row, not the array's 24. The scope ends the view's life, so that the count
    // can be seen falling from 1 to 0.
    const Region region = {{1, 4}, {2, 5}};
    Result<StridedBuf> view = compact.read(region, ctx, nullptr);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->kind(), StridedBufKind::OwnedPooled);
    EXPECT_EQ(std::vector<int64_t>(view->strides().begin(), view->strides().end()),
              (std::vector<int64_t>{12, 4}));
    expect_region(values, shape, region, view->data().data(), view->strides().span(), 4);
    EXPECT_EQ(ctx.pool().outstanding(), 1u);
  }
  EXPECT_EQ(ctx.pool().outstanding(), 0u);
}

TEST(CompactRead, ZeroDimensionalArray) {
  const std::vector<std::byte> values = counting_i32({});
  const Compact compact = make_compact(values, i32(), {}, {});
  // Each location record has two block slots, so the single block fills the first one and leaves
  // the second with length 0.
  EXPECT_EQ(compact.blocks().locations().size(), 1u);
  EXPECT_EQ(compact.blocks().locations()[0].lengths[1], 0u);  // the slot of no block
  ReadContext ctx;
  Result<StridedBuf> pooled = compact.read({}, ctx, nullptr);
  ASSERT_TRUE(pooled.has_value());
  EXPECT_EQ(pooled->ndim(), 0u);
  EXPECT_EQ(std::memcmp(pooled->data().data(), values.data(), 4), 0);

  std::byte out_bytes[4] = {};
  StridedBuf out = StridedBuf::writable_borrow(out_bytes, {});
  RecordingDecoder decoder{compact.decode_into(ctx), {}};
  const BlockReadEnv env{compact.shape(), compact.dtype(), compact.block_shape(), decoder};
  ASSERT_TRUE(read_region_by_blocks(env, {}, {}, ctx, &out).has_value());
  // The one item is the whole of block 0, so it is decoded straight to offset 0 even though there
  // are no strides to compare.
  EXPECT_EQ(placements(decoder, out_bytes, 4), (std::vector<Placement>{{0, 0}}));
  EXPECT_EQ(std::memcmp(out_bytes, values.data(), 4), 0);
}

TEST(CompactRead, EmptyRegionsDecodeNothing) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    Region region;
  };
  const Case cases[] = {
      {{0, 5}, {1, 5}, {{0, 0}, {0, 5}}},  // no blocks at all
      {{12}, {4}, {{3, 3}}},
      {{4, 6}, {2, 3}, {{1, 3}, {4, 4}}},
  };
  for (const Case& c : cases) {
    const std::vector<std::byte> values = counting_i32(c.shape);
    const Compact compact = make_compact(values, i32(), c.shape, c.block);
    ReadContext ctx;
    // One decoder serves both reads below, so the check at the end of the loop covers the pooled
    // and the borrowed output together.
    RecordingDecoder decoder{compact.decode_into(ctx), {}};
    const BlockReadEnv env{compact.shape(), compact.dtype(), compact.block_shape(), decoder};
    Result<StridedBuf> pooled =
        read_region_by_blocks(env, compact.params().hint.dim_order, c.region, ctx, nullptr);
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(pooled->data().size(), 0u);
    // A caller's buffer of no bytes is enough and stays untouched.
    std::vector<int64_t> strides(c.shape.size(), 4);
    // Zero bytes suffice whatever the strides say, as no element has to fit.
    StridedBuf out = StridedBuf::writable_borrow({}, strides);
    ASSERT_TRUE(read_region_by_blocks(env, {}, c.region, ctx, &out).has_value());
    EXPECT_TRUE(decoder.calls.empty());
  }
}

// Random shapes, block shapes and regions of every rank, read into pooled
// buffers and into padded caller buffers in reversed dimension order.
TEST(CompactRead, RandomRegionsOfEveryRankMatchTheReference) {
  // The fixed seed gives the same shapes and regions on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const Filter shuffle[] = {Filter::ByteShuffle};
  // The range takes in ranks 1 to 4, which have fixed-rank code, as well as 0 and 5 to 8, which
  // use the generic walk.
  for (size_t n = 0; n <= NDIM_MAX; ++n) {
    for (int round = 0; round < 6; ++round) {
      std::vector<uint64_t> shape(n);
      std::vector<uint32_t> block(n);
      // Keep the element count small in high ranks.
      const uint64_t max_extent = n <= 2 ? 13 : n <= 4 ? 7 : 4;
      for (size_t d = 0; d < n; ++d) {
        // Extents start at 1, which also keeps the modulus on the next line from being 0. Block
        // extents then lie between 1 and the array extent.
        shape[d] = 1 + rng() % max_extent;
        block[d] = static_cast<uint32_t>(1 + rng() % shape[d]);
      }
      const Dtype& dtype = canonical_dtype(round % 2 == 0 ? ScalarKind::F64 : ScalarKind::U8);
      const size_t itemsize = dtype.itemsize();
      std::vector<std::byte> values(testing::product(shape) * itemsize);
      for (std::byte& b : values) b = static_cast<std::byte>(rng());
      const Compact compact = make_compact(values, dtype, shape, block, shuffle);
      SCOPED_TRACE(format("shape {} block {}", shape, block));

      for (int r = 0; r < 4; ++r) {
        Region region = Region::with_len(n);
        for (size_t d = 0; d < n; ++d) {
          // The modulus is one more than the extent because a range end may equal it. Equal draws
          // give an empty range, so empty regions are part of the mix.
          const uint64_t a = rng() % (shape[d] + 1), b = rng() % (shape[d] + 1);
          // The first round reads the whole array, which random bounds would seldom produce in
          // high ranks.
          region[d] = r == 0 ? Range{0, shape[d]} : Range{std::min(a, b), std::max(a, b)};
        }
        ReadContext ctx;
        {
          Result<StridedBuf> pooled = compact.read(region, ctx, nullptr);
          ASSERT_TRUE(pooled.has_value()) << pooled.error().message();
          expect_region(values, shape, region, pooled->data().data(), pooled->strides().span(),
                        itemsize);
        }
        // Column-major with one spare item per dimension.
        const Dims extents = region_extents(region);
        std::vector<int64_t> strides(n);
        uint64_t running = itemsize;
        // For extents {3, 2} and 8-byte items the strides are 8 and 8 * 4 = 32, and the buffer
        // takes 32 * 3 = 96 bytes. The gaps mean that code assuming packed or row-major output
        // puts items in the wrong place.
        for (size_t d = 0; d < n; ++d) {
          strides[d] = static_cast<int64_t>(running);
          running *= extents[d] + 1;
        }
        std::vector<std::byte> out_bytes(running);
        StridedBuf out = StridedBuf::writable_borrow(out_bytes, strides);
        ASSERT_TRUE(compact.read(region, ctx, &out).has_value());
        expect_region(values, shape, region, out_bytes.data(), strides, itemsize);
        // The pooled result went out of scope above, so neither it nor any scratch block may still
        // be held.
        EXPECT_EQ(ctx.pool().outstanding(), 0u);
      }
    }
  }
}

TEST(CompactRead, DecodeErrorStopsTheReadAndReturnsEveryPooledBuffer) {
  const std::vector<uint64_t> shape = {20};
  const std::vector<uint32_t> block = {4};
  const std::vector<std::byte> values = counting_i32(shape);
  const Filter shuffle[] = {Filter::ByteShuffle};
  auto frames =
      testing::compress_blocks(testing::raw_blocks(values, 4, shape, block), i32(), shuffle);
  // Cutting the frame leaves the block count and the other frames as they were. Building the array
  // still succeeds, and the damage surfaces when block 2 (items 8 to 11) is read.
  frames[2].resize(frames[2].size() / 2);  // the third block no longer decodes
  Result<Compact> compact = testing::compact_from_frames(frames, i32(), shuffle, shape, block);
  ASSERT_TRUE(compact.has_value());
  // 5 blocks: block 4 is the first slot of record 2, whose second slot is empty.
  ASSERT_EQ(compact->blocks().locations().size(), 3u);
  EXPECT_EQ(compact->blocks().locations()[2].lengths[1], 0u);

  // Regions that start inside block 0, so that every block goes through the
  // scratch block, and that are whole blocks, so that they land straight.
  for (const Region& region : {Region{{1, 20}}, Region{{0, 20}}}) {
    ReadContext ctx;
    Result<StridedBuf> pooled = compact->read(region, ctx, nullptr);
    ASSERT_FALSE(pooled.has_value());
    EXPECT_EQ(pooled.error().kind(), ErrorKind::CodecError);
    // Checked while `pooled` is still in scope: a failed result must not hold on to the output
    // buffer.
    EXPECT_EQ(ctx.pool().outstanding(), 0u);

    // The fill byte marks what the read did not write. 80 bytes hold all 20 items, so the region
    // that starts at 1 leaves 4 spare bytes at the end.
    std::vector<std::byte> out_bytes(80, std::byte{0x5A});
    const int64_t strides[] = {4};
    StridedBuf out = StridedBuf::writable_borrow(out_bytes, strides);
    RecordingDecoder decoder{compact->decode_into(ctx), {}};
    const BlockReadEnv env{compact->shape(), compact->dtype(), compact->block_shape(), decoder};
    Result<StridedBuf> view = read_region_by_blocks(env, {}, region, ctx, &out);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(decoder.calls.size(), 3u);  // nothing after the failing block
    EXPECT_EQ(ctx.pool().outstanding(), 0u);
    // The items of the first two blocks are in place; the last two blocks'
    // part of the buffer is untouched.
    expect_region(values, shape, Region{{region[0].begin, 8}}, out_bytes.data(), strides, 4);
    // Items 8 to 11 are left out of both checks, since a failing decode may have written part of
    // them. Item 12 sits at byte (12 - 1) * 4 = 44 for the region starting at 1, and at 48 for the
    // one starting at 0.
    for (size_t i = (12 - region[0].begin) * 4; i < out_bytes.size(); ++i) {
      ASSERT_EQ(out_bytes[i], std::byte{0x5A});
    }
  }
}

TEST(CompactRead, RefusesBadRegionsAndBuffersBeforeWriting) {
  const std::vector<uint64_t> shape = {4, 6};
  const std::vector<uint32_t> block = {2, 3};
  const Compact compact = make_compact(counting_i32(shape), i32(), shape, block);
  struct Case {
    Region region;
    std::vector<int64_t> strides;
    size_t out_len;
    ErrorKind kind;
    std::string message;
  };
  // Sizes are one byte short on purpose: a 2 x 3 region with strides {4, 8} ends at 1 * 4 + 2 * 8
  // + 4 = 24 bytes, so 23 must be refused. In the third case both dimensions are bad, and the
  // message names dimension 0, the first one found.
  const Case cases[] = {
      {{{0, 4}},
       {24, 4},
       96,
       ErrorKind::InvalidIndex,
       "Index has different number of dimensions 1 than shape 2"},
      {{{0, 4}, {5, 7}},
       {24, 4},
       96,
       ErrorKind::InvalidIndex,
       "Index range 5..7 out of bounds for shape dimension 1 with size 6"},
      {{{3, 2}, {5, 7}},
       {24, 4},
       96,
       ErrorKind::InvalidIndex,
       "Index range 3..2 out of bounds for shape dimension 0 with size 4"},
      {{{0, 4}, {0, 6}},
       {24},
       96,
       ErrorKind::InvalidArgument,
       "out buffer has 1 strides but array has 2 dimensions"},
      {{{0, 4}, {0, 6}},
       {24, 4},
       95,
       ErrorKind::InvalidArgument,
       "out buffer of 95 bytes does not hold a region of shape [4, 6] with strides [24, 4]"},
      {{{0, 2}, {0, 3}},
       {4, 8},
       23,
       ErrorKind::InvalidArgument,
       "out buffer of 23 bytes does not hold a region of shape [2, 3] with strides [4, 8]"},
      // Every element must lie inside the buffer's bytes: a reversed row
      // order would reach back before their start.
      {{{0, 2}, {0, 6}},
       {-24, 4},
       20,
       ErrorKind::InvalidArgument,
       "out buffer of 20 bytes does not hold a region of shape [2, 6] with strides [-24, 4]"},
      // The reach of the rows does not fit in 64 bits.
      {{{0, 4}, {0, 2}},
       {INT64_MAX, 4},
       96,
       ErrorKind::InvalidArgument,
       "out buffer of 96 bytes does not hold a region of shape [4, 2] with strides "
       "[9223372036854775807, 4]"},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> out_bytes(c.out_len, std::byte{0x5A});
    // Borrowing accepts strides and lengths that do not suit the region; it is the read that
    // judges them, once the region is known.
    StridedBuf out = StridedBuf::writable_borrow(out_bytes, c.strides);
    ReadContext ctx;
    Result<StridedBuf> view = compact.read(c.region, ctx, &out);
    ASSERT_FALSE(view.has_value()) << c.message;
    EXPECT_EQ(view.error().kind(), c.kind);
    EXPECT_EQ(view.error().message(), c.message);
    // An error alone is not enough: the checks have to come before the first decode, so each byte
    // must still hold the fill value.
    for (std::byte b : out_bytes) ASSERT_EQ(b, std::byte{0x5A});
  }
}

}  // namespace
}  // namespace voq
