#include "decoded_block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ops/binary/arith_storage.h"
#include "ops/shape_ops/flip.h"
#include "ops/shape_ops/reshape.h"
#include "ops/shape_ops/roll.h"
#include "ops/shape_ops/tile.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/compact_testing.h"
#include "util/aligned_alloc.h"

namespace voq::testing {
namespace {

TEST(DecodedBlockCache, KeepsTheMostRecentlyUsedBlocksWithinItsBudget) {
  DecodedBlockCache cache;
  const uint64_t block = DecodedBlockCache::kBudgetBytes / 4;
  for (uint64_t i = 0; i < 4; ++i) {
    DecodedBlockCache::Slot slot = cache.reserve(block, 8);
    slot.bytes[0] = std::byte(i);
    cache.commit(slot, 7, i);
  }
  ASSERT_EQ(cache.find(7, 0).size(), block);  // block 0 is now the most recent
  cache.commit(cache.reserve(block, 8), 7, 4);
  EXPECT_TRUE(cache.find(7, 1).empty());  // the least recent went
  EXPECT_EQ(cache.find(7, 0)[0], std::byte(0));
  EXPECT_TRUE(cache.find(8, 0).empty());  // another storage's block 0
  EXPECT_LE(cache.peak_bytes(), DecodedBlockCache::kBudgetBytes);

  // A reserved slot that a failed decode never committed is never found.
  cache.reserve(block, 8);
  EXPECT_TRUE(cache.find(7, 2).empty() || cache.find(7, 3).empty());
  // The end of a read forgets every block and keeps one block's memory,
  // which the next read's first block takes without allocating.
  cache.forget_all();
  EXPECT_TRUE(cache.find(7, 0).empty());
  EXPECT_EQ(cache.held_bytes(), block);
  {
    AllocRecorder recorder;
    cache.commit(cache.reserve(block, 8), 7, 0);
    EXPECT_EQ(recorder.alloc_count(), 0u);
  }
  cache.clear();
  EXPECT_EQ(cache.held_bytes(), 0u);

  // Larger blocks than the budget allows 4 of are still kept, 4 at a time.
  const uint64_t big = DecodedBlockCache::kBudgetBytes;
  for (uint64_t i = 0; i < 6; ++i) cache.commit(cache.reserve(big, 8), 9, i);
  EXPECT_EQ(cache.held_bytes(), 4 * big);
}

struct ViewCase {
  std::string name;
  std::function<ArrayRef(ArrayRef)> make;
  std::vector<uint64_t> shape;
  // Row-major element number of the input shown at view element k.
  std::function<uint64_t(uint64_t)> source_of;
};

// f64 values equal to their row-major element number.
ArrayRef numbered_compact(std::span<const uint64_t> shape, std::span<const uint32_t> block) {
  std::vector<double> values(product(shape));
  for (size_t i = 0; i < values.size(); ++i) values[i] = double(i);
  return new_array(make_compact(std::as_bytes(std::span(values)),
                                        canonical_dtype(ScalarKind::F64), shape, block));
}

// Reads the whole view into a row-major vector the way the module does.
std::vector<double> read_whole(const ArrayRef& view, ReadContext& ctx) {
  const std::span<const uint64_t> shape = view.meta().shape.span();
  std::vector<double> got(product(shape));
  Region region = Region::with_len(shape.size());
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(shape.size());
  int64_t stride = sizeof(double);
  for (size_t d = shape.size(); d-- > 0;) {
    region[d] = Range{0, shape[d]};
    strides[d] = stride;
    stride *= int64_t(shape[d]);
  }
  StridedBuf out =
      StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides.span());
  Status status = read_array_region(view, region.span(), ctx, out);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return got;
}

// Reshapes, a roll and a flip of the last dimension cut the blocks of a
// 48 x 200 array (300 blocks of 4 x 8) in many places; one read of each
// decodes each block once.
TEST(DecodedBlockCache, ViewReadsDecodeEveryBlockOnce) {
  const uint64_t rows = 48, cols = 200;
  const std::vector<uint64_t> shape = {rows, cols};
  const std::vector<uint32_t> block = {4, 8};
  const ArrayRef source = numbered_compact(shape, block);
  auto reshape = [](std::vector<uint64_t> extents) {
    return [extents](ArrayRef a) {
      return new_array(Reshape::create(a, extents).value());
    };
  };
  auto same = [](uint64_t k) { return k; };
  const std::vector<ViewCase> cases = {
      {"flatten", reshape({rows * cols}), {rows * cols}, same},
      {"(48, 2, 100)", reshape({rows, 2, 100}), {rows, 2, 100}, same},
      {"(96, 100)", reshape({96, 100}), {96, 100}, same},
      {"(75, 128)", reshape({75, 128}), {75, 128}, same},
      {"flatten of (96, 100)",
       [&](ArrayRef a) {
         return reshape({rows * cols})(reshape({96, 100})(a));
       },
       {rows * cols},
       same},
      {"roll 3 of dim 1",
       [](ArrayRef a) { return new_array(Roll::create(a, 3, 1).value()); }, shape,
       [&](uint64_t k) { return k / cols * cols + (k % cols + cols - 3) % cols; }},
      {"flip of dim 1",
       [](ArrayRef a) {
         const uint64_t dims[] = {1};
         return new_array(Flip::create(a, dims).value());
       },
       shape, [&](uint64_t k) { return k / cols * cols + (cols - 1 - k % cols); }},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayRef view = c.make(source);
    ASSERT_EQ(
        std::vector<uint64_t>(view.meta().shape.span().begin(), view.meta().shape.span().end()),
        c.shape);
    ReadContext ctx;
    const std::vector<double> got = read_whole(view, ctx);
    for (uint64_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k], double(c.source_of(k))) << "element " << k;
    }
    EXPECT_EQ(ctx.blocks_decoded(), 300u);
    EXPECT_LE(ctx.block_cache().peak_bytes(), DecodedBlockCache::kBudgetBytes);
    ctx.end_read();
    // The read is over: no block stays known, one block's memory stays.
    const uint64_t id = dynamic_cast<const Compact&>(source.as_storage()).cache_source();
    for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(ctx.block_cache().find(id, i).empty());
    EXPECT_LE(ctx.block_cache().held_bytes(), 4 * 8 * sizeof(double));
  }
}

// The memory a flatten read of a many-block array adds stays a small
// constant, below the array's 8 MiB: while a row of blocks fits the
// cache each block is decoded once; a row of blocks larger than the budget
// is decoded again per row, with the cache still at its budget.
TEST(DecodedBlockCache, AFlattenReadOfAManyBlockArrayStaysWithinBudget) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    uint64_t decodes;  // 0: more than once per block, not fixed here
  };
  const Case cases[] = {
      {{64, 16384}, {8, 512}, 256},  // rows of 32 blocks, 1 MiB
      {{8, 131072}, {8, 256}, 0},    // one row of 512 blocks, 8 MiB
  };
  for (const Case& c : cases) {
    const ArrayRef source = numbered_compact(c.shape, c.block);
    const ArrayRef flat =
        new_array(Reshape::create(source, std::vector{product(c.shape)}).value());
    ReadContext ctx;
    std::vector<double> got;
    int64_t held = 0, peak = 0;
    {
      AllocRecorder recorder;
      got = read_whole(flat, ctx);
      for (const AllocEvent& event : recorder.events()) {
        held += event.kind == AllocEvent::Kind::Alloc ? int64_t(event.size) : -int64_t(event.size);
        peak = std::max(peak, held);
      }
    }
    for (uint64_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], double(k)) << "element " << k;
    // The cache, plus a scratch block and the pieces' boxes.
    EXPECT_LE(uint64_t(peak), DecodedBlockCache::kBudgetBytes + (uint64_t{1} << 20));
    EXPECT_LE(ctx.block_cache().peak_bytes(), DecodedBlockCache::kBudgetBytes);
    if (c.decodes != 0) {
      EXPECT_EQ(ctx.blocks_decoded(), c.decodes);
    }
  }
}

// A leaf that the chain reads along two paths keeps its blocks for the second
// read of each piece: `(a - b) * (a + b)` decodes every block of a and b
// once, also through many levels of reuse.
TEST(DecodedBlockCache, LeavesReadAlongTwoPathsDecodeEachBlockOnce) {
  const uint64_t shape[] = {64, 16384};
  const uint32_t block[] = {8, 512};
  const ArrayRef a = numbered_compact(shape, block);
  const ArrayRef b = numbered_compact(shape, block);
  auto node = [](ArithOp op, ArrayRef x, ArrayRef y) {
    return new_arith_array(op, std::move(x), std::move(y), ScalarKind::F64).value();
  };
  const ArrayRef chain = node(ArithOp::Multiply, node(ArithOp::Subtract, a, b),
                              node(ArithOp::Add, a, b));
  ReadContext ctx;
  const std::vector<double> got = read_whole(chain, ctx);
  for (uint64_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], 0.0) << "element " << k;
  EXPECT_EQ(ctx.blocks_decoded(), 2 * 256u);

  // Every level reads its input twice: 64 reads of `a` per piece, each
  // block still decoded once.
  ArrayRef doubled = a;
  for (int level = 0; level < 6; ++level) doubled = node(ArithOp::Add, doubled, doubled);
  ReadContext deep;
  const std::vector<double> sums = read_whole(doubled, deep);
  EXPECT_EQ(sums[3], std::ldexp(3.0, 6));
  EXPECT_EQ(deep.blocks_decoded(), 256u);
}

// A tile reads its input once however many copies a read spans, also when
// the region starts and ends inside copies, and when a copy is larger than
// the read size (the read is cut into pieces): each block is decoded once.
TEST(DecodedBlockCache, ATileDecodesEachBlockOncePerRead) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    uint64_t dim;
  };
  const Case cases[] = {
      {{48, 200}, {4, 8}, 0},
      {{48, 200}, {4, 8}, 1},
      {{4, uint64_t{1} << 18}, {4, 8192}, 1},  // 8 MiB a copy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    const ArrayRef source = numbered_compact(c.shape, c.block);
    const uint64_t blocks = product(c.shape) / (uint64_t{c.block[0]} * c.block[1]);
    const ArrayRef tiled = new_array(Tile::create(source, 4, c.dim).value());
    const uint64_t n = c.shape[c.dim];
    // The whole view, then ranges starting and ending inside copies.
    for (const Range range : {Range{0, 4 * n}, Range{n / 2, 3 * n + 5}, Range{1, 2 * n + 1}}) {
      Region region = Region::with_len(2);
      region[0] = Range{0, c.shape[0]};
      region[1] = Range{0, c.shape[1]};
      region[c.dim] = range;
      const uint64_t rows = region[0].len(), cols = region[1].len();
      std::vector<double> got(rows * cols);
      const int64_t strides[] = {int64_t(cols * sizeof(double)), int64_t(sizeof(double))};
      StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides);
      ReadContext ctx;
      const Status status = read_array_region(tiled, region.span(), ctx, out);
      ASSERT_TRUE(status.has_value()) << status.error().message();
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t k = 0; k < cols; ++k) {
          uint64_t index[] = {region[0].begin + r, region[1].begin + k};
          index[c.dim] %= n;
          ASSERT_EQ(got[r * cols + k], double(index[0] * c.shape[1] + index[1]))
              << "element " << r << ", " << k;
        }
      }
      EXPECT_EQ(ctx.blocks_decoded(), blocks);
    }
  }
}

// A read context takes a decompression context only when its read decodes,
// and the contexts of finished reads serve later ones: making one costs far
// more than a small read.
TEST(ReadContext, MakesADecompressionContextOnlyWhenNoneIsIdle) {
  const uint64_t shape[] = {16, 64};
  const uint32_t block[] = {8, 32};
  const ArrayRef source = numbered_compact(shape, block);
  const uint64_t before = ReadContext::dctxs_created();
  {
    ReadContext unused;
    EXPECT_EQ(ReadContext::dctxs_created(), before);
  }
  for (int read = 0; read < 4; ++read) {
    ReadContext ctx;
    const std::vector<double> got = read_whole(source, ctx);
    EXPECT_EQ(got[17], 17.0);
    EXPECT_EQ(ctx.blocks_decoded(), 4u);
  }
  EXPECT_LE(ReadContext::dctxs_created(), before + 1);
}

}  // namespace
}  // namespace voq::testing
